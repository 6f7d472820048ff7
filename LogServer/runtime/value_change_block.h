// The byte block in which the kernel reports value changes: count records of
// 24 bytes (handle, 4 unused bytes, kernel value), then the data of the
// string values. A string value holds, in place of its pointer, an offset
// counted from the end of the records.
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
  // offset turned into a pointer into the block. False when the value cannot
  // be used safely: a string that starts outside the string data, has no
  // terminator inside the block, or (UTF-16) is not aligned; and a VARIANT
  // reference (12), which points into the sender's memory where it cannot be
  // checked.
  bool Read(LONG i, LONG* handle, KXVALUE* value) const;

 private:
  bool LocateString(uint64_t offset, size_t unit, size_t* start) const;

  const uint8_t* data_;
  size_t size_;
  uint64_t stringBase_;  // offset of the string data: announced count * 24
  LONG readable_;
};

// The byte size of a SAFEARRAY's data: elements of every dimension times
// the element size.
size_t SafeArrayByteSize(SAFEARRAY* array);

}  // namespace kxls
