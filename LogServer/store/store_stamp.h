// What a store file looked like when something was read from it. Any
// process of a project may write into any logbook (a back-dated entry, a
// second writer, a batch) or change the project's catalogue: what was read
// is trusted only while the file still looks as it did then, else it is
// read again. Any write changes the file's or its write-ahead log's size,
// modification or change time; a replacement changes the inode.
#pragma once

#include <cstdint>
#include <string>

namespace kxls {

struct StoreStamp {
  uint64_t inode = 0;  // 0: none: read again before it is trusted
  uint64_t size = 0;
  int64_t mtimeNanos = 0;
  int64_t ctimeNanos = 0;
  uint64_t walSize = 0;       // the write-ahead log "<file>-wal"; 0 when none or empty
  int64_t walMtimeNanos = 0;  // 0 when none or empty
  bool known() const { return inode != 0; }
  bool operator==(const StoreStamp&) const = default;
};

// The stamp of a logbook file now (through kx::Env); none when it is
// missing. withLog false: the caller saw no write-ahead log beside the file
// (a directory listing taken just before), whose stat is then saved.
StoreStamp TakeStoreStamp(const std::string& path, bool withLog = true);

// A stamp taken before a range was read may stand for that range only when
// no write can hide behind it: file times advance in clock ticks, so a write
// in the tick in which the stamp was taken leaves it unchanged. A stamp
// whose newest time lies within two seconds of now (or after it: a clock set
// back) is therefore not kept; such a logbook is read again next time.
bool StampSettled(const StoreStamp& stamp, int64_t nowMicros);

}  // namespace kxls
