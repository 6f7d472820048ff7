// Size control of the historical logbooks: their number and total size (the
// removal of the oldest when either passes its limit is
// CurrentLogbook::RunSizeControl).
#pragma once

#include <cstdint>
#include <string>

namespace kxls {

// The historical logbooks as size control counts them (the current logbook
// is not one of them).
struct SizeTotals {
  int32_t files = 0;   // number of historical logbooks
  int32_t sizeKb = 0;  // their total size in units of 1000 bytes
};

// A logbook file's size in units of 1000 bytes: the low 32 bits of its
// length divided by 1000, rounded down; 0 when it cannot be read.
int32_t FileSizeKb(const std::u16string& path);
// The same of a length in bytes.
inline int32_t SizeKbOf(uint64_t bytes) {
  return static_cast<int32_t>(static_cast<uint32_t>(bytes) / 1000u);
}

}  // namespace kxls
