// The byte block in which the kernel reports value changes: count records of
// 24 bytes (handle, 4 unused bytes, kernel value), then the data of the
// values that do not fit a record. Such a value holds, in place of its
// pointer, an offset counted from the end of the records:
//   265, 266  a zero-terminated 8-bit (UTF-8) or UTF-16 string;
//   12        a 16-byte VARIANT of a type that holds its value in itself
//             (numbers, dates, currency, decimals, booleans, error codes,
//             empty, null), or a VT_BSTR whose pointer is again such an
//             offset, of zero-terminated UTF-16 text.
//
// The block comes from outside the module, so nothing in it is trusted:
// only records that lie wholly inside the block are read, and a string is
// only handed out when it starts and ends inside the block.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrix/runtime.h"

namespace kxls {

inline constexpr size_t kValueChangeRecordSize = 24;

class ValueChangeBlock {
 public:
  // data: size bytes that stay valid while this object is used; count: the
  // number of records the sender announced.
  ValueChangeBlock(const uint8_t* data, size_t size, LONG count);

  // The records that can be read: the announced ones that fit wholly into
  // the block. When the count promises more than the block holds, the
  // records that are there are still used; the string data, which begins
  // after all announced records, then lies outside the block, so every
  // string record of such a block is unusable.
  LONG records() const { return readable_; }

  // Record i (below records()): its handle, and its value with a string
  // offset turned into a pointer into the block. A VARIANT (12) is copied
  // into *variant (a VT_BSTR's text into a new BSTR), which the caller has
  // initialised and clears, and value->pvar points at it. False when the
  // value cannot be used safely: data that starts outside the block's data
  // or runs past its end, a string without terminator inside the block or
  // (UTF-16) not aligned, a VARIANT of any other type, and a VARIANT when
  // variant is null.
  bool Read(LONG i, LONG* handle, KXVALUE* value, VARIANT* variant = nullptr) const;

 private:
  bool LocateString(uint64_t offset, size_t unit, size_t* start) const;
  bool LocateBytes(uint64_t offset, size_t bytes, size_t* start) const;
  bool ReadVariant(uint64_t offset, VARIANT* out) const;

  const uint8_t* data_;
  size_t size_;
  uint64_t stringBase_;  // offset of the data: announced count * 24
  LONG readable_;
};

// The byte size of a SAFEARRAY's data: elements of every dimension times
// the element size.
size_t SafeArrayByteSize(SAFEARRAY* array);

}  // namespace kxls
