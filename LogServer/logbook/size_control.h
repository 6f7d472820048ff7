// Size control of the historical logbooks: their number and total size, and
// the removal of the oldest when either passes its limit.
#pragma once

#include <cstdint>
#include <string>

namespace kxdb {
class Connection;
}

namespace kxls {

class CKXEInterface;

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

// The size of the server database of the settings in units of 1000 bytes,
// asked on db when given (an open connection to it), else on a new one.
int32_t ServerDatabaseSizeKb(CKXEInterface& server, kxdb::Connection* db = nullptr);

// Removes the oldest historical logbooks while MaxFiles, then MaxSizeKb,
// is exceeded, at most 10 of each per call. REQUIRES: LogbookLock() held.
void RunSizeControl(CKXEInterface& server);

}  // namespace kxls
