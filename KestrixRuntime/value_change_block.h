// The value-change block that the kernel hands to IKXEvents::OnValueChange:
// count records of 24 bytes
//
//   offset 0  int32   variable handle
//   offset 4  4 bytes zero
//   offset 8  16      kernel value (KXVALUE)
//
// followed by the string data. For types 265 and 266 the pointer field of the
// kernel value (record offset 16) holds the offset of the zero-terminated
// string counted from the end of the record block. 8-bit strings are UTF-8;
// every string starts at an even offset so UTF-16 text stays aligned.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kestrix/runtime.h"

namespace kxrt {

inline constexpr size_t kBlockRecordSize = 24;

struct BlockRecord {
  LONG handle = -1;
  KXVALUE value{};     // for 265/266 only the type is used
  std::u16string text;  // the string of a 265/266 record
};

// The record of a variable of the given kernel type and stored value. A
// type-12 variable is sent as what its VARIANT holds: text as 266, integers
// as 311, other numbers as 296.
BlockRecord MakeBlockRecord(LONG handle, uint32_t type, const VARIANT& stored);

std::vector<uint8_t> BuildValueChangeBlock(const std::vector<BlockRecord>& records);

// The block as a VT_ARRAY|VT_UI1 VARIANT owning a new SAFEARRAY.
HRESULT BlockToVariant(const std::vector<uint8_t>& bytes, VARIANT* out);

}  // namespace kxrt
