// The value-change block that the kernel hands to IKXEvents::OnValueChange:
// count records of 24 bytes
//
//   offset 0  int32   variable handle
//   offset 4  4 bytes zero
//   offset 8  16      kernel value (KXVALUE)
//
// followed by the data of the values that do not fit a record. Their pointer
// field (record offset 16) holds an offset counted from the end of the record
// block instead:
//   265, 266  the zero-terminated string; 8-bit strings are UTF-8, and every
//             string starts at an even offset so UTF-16 text stays aligned;
//   12        a 16-byte VARIANT at an offset that is a multiple of 8. It is
//             one whose value lies in itself (numbers, dates, currency,
//             decimals, booleans, error codes, empty, null) or a VT_BSTR,
//             whose pointer field is again the offset of its zero-terminated
//             UTF-16 text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel_types.h"
#include "kestrix/runtime.h"

namespace kxrt {

inline constexpr size_t kBlockRecordSize = 24;

struct BlockRecord {
  LONG handle = -1;
  KXVALUE value{};      // for 265/266/12 only the type is used
  std::u16string text;  // the string of a 265/266 record
  Variant variant;      // the VARIANT of a type-12 record
};

// The record of a variable of the given kernel type and stored value. A
// type-12 variable keeps its VARIANT when the block can carry it; any other
// (arrays, objects) is sent as its text, a VT_BSTR.
BlockRecord MakeBlockRecord(LONG handle, uint32_t type, const VARIANT& stored);

std::vector<uint8_t> BuildValueChangeBlock(const std::vector<BlockRecord>& records);

// The block as a VT_ARRAY|VT_UI1 VARIANT owning a new SAFEARRAY.
HRESULT BlockToVariant(const std::vector<uint8_t>& bytes, VARIANT* out);

}  // namespace kxrt
