// The server's historical file index: the logbooks that exist with their
// time ranges, brought in line with the stores before anything trusts it
// (another process may have written into, begun or removed any logbook),
// and the names by which clients and the index know a logbook.
//
// The entries guard their own reads, so readers on any thread use files();
// every other method REQUIRES the Logbook lock (LogbookLock()) unless it
// says it takes the lock itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "history/file_index.h"
#include "kx/types.h"

namespace kxdb {
class Connection;
}  // namespace kxdb
namespace kxls {

class CurrentLogbook;
struct LogbookSettings;

class LogbookIndex {
 public:
  // settings and logbook outlive the index: the current logbook's kept
  // connection serves the index's reads of a server store, and a refresh
  // counts its size totals anew.
  LogbookIndex(LogbookSettings& settings, CurrentLogbook& logbook);
  LogbookIndex(const LogbookIndex&) = delete;
  LogbookIndex& operator=(const LogbookIndex&) = delete;

  // The entries, for readers on any thread.
  LogFileIndex& files() { return files_; }
  const LogFileIndex& files() const { return files_; }

  // Loads the index from IndexFilePath and refreshes it from the logbooks
  // that exist (at start-up). Takes the lock itself.
  void LoadFileIndex();
  // Brings the index in line with the logbooks that exist. Takes the lock
  // itself.
  void RefreshFileIndex(bool rebuild);
  // The work of SetLogFilePath: a path that differs from LogPath becomes
  // LogPath and rebuilds the index, any other refreshes it; then the size
  // totals are counted anew when a limit is set. Reports the start of the
  // index work, not its end. Takes the lock itself.
  void SetLogPath(const std::u16string& path);

  // The index entry of one logbook (its name as the index keeps it: the
  // file path, or the table suffix).
  void RemoveFromFileIndex(std::u16string_view key);
  // Enters or updates a logbook with its range.
  void AddToFileIndex(std::u16string_view key, DATE from, DATE to);
  // Empties the index in memory; the index file stays.
  void ClearFileIndex();
  // Writes what changed to IndexFilePath.
  void WriteFileIndex();

  // Where LogbookRange found a range.
  enum class RangeSource {
    kIndex,       // the stored range of an indexed logbook, checked against its store first
    kStore,       // MIN/MAX of its dates, read from its store
    kUnreadable,  // 0..0: it cannot be read
  };
  // The time range of a logbook by its client name (empty = the current
  // logbook). Takes the lock where it reads a server store.
  RangeSource LogbookRange(std::u16string_view name, DATE* from, DATE* to);

  // The client names of the indexed logbooks whose range overlaps
  // [from, to] (0 = open), in index order, after a refresh.
  std::vector<std::u16string> EnumIndexedLogFiles(DATE from, DATE to);

  // The index key of a client name: files "<LogPath>/<name>.KXL", server
  // stores the name itself.
  std::u16string IndexKeyOf(std::u16string_view name) const;
  // The client name of an index key: files the file name without directory
  // and extension, server stores the key itself.
  std::u16string ClientNameOf(std::u16string_view key) const;
  // Whether a logbook name from a client may name a logbook: one path
  // component that fits the name width (and, on a server store, the
  // identifier limit). A refused name is reported; what is what the caller
  // does, for the report.
  bool CheckClientLogbookName(std::u16string_view name, const char* what) const;

 private:
  void Refresh(bool rebuild);
  kx::Status ReadStoreRange(std::u16string_view key, std::u16string_view logbook, DATE* from,
                            DATE* to);
  kx::Status ReadStampedFileRange(std::u16string_view key, DATE* from, DATE* to, StoreStamp* stamp);
  void RereadFileEntry(const std::u16string& key);
  void CheckFileEntry(const LogFileIndexEntry& entry);
  kxdb::Connection* ServerConnection(std::unique_ptr<kxdb::Connection>* own);
  void CheckServerEntries(kxdb::Connection* db, const std::vector<std::u16string>& names);

  LogbookSettings& settings_;
  CurrentLogbook& logbook_;
  LogFileIndex files_;
};

}  // namespace kxls
