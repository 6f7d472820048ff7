// The index of all logbooks with the time range of their entries, kept in
// memory in name order and persisted in the index file <project>_Logbook.KXY:
// FF FE, then per logbook a 536-byte record of 260 UTF-16LE units (the name,
// zero-terminated and zero-filled), FirstTime and LastTime as little-endian
// doubles.
//
// Writers change the index under the Logbook lock; readers (queries, the
// client listings) may run on other threads without it. The index guards
// itself with a reader-writer lock, so a reader sees each change whole.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "history/name_set.h"
#include "history/index_stamps.h"
#include "kx/types.h"
#include "store/store.h"

namespace kxls {

struct LogbookSettings;
struct LogbookSession;

struct LogFileIndexEntry {
  LogFileIndexEntry() = default;
  LogFileIndexEntry(std::u16string name, DATE first, DATE last, StoreStamp stamped = {})
      : Name(std::move(name)), FirstTime(first), LastTime(last), stamp(stamped) {}

  std::u16string Name;  // files: the full path as found; server: the table suffix
  DATE FirstTime = 0;   // 0 = unknown
  DATE LastTime = 0;
  // The file as it was when the range was read (files only; not in the
  // index file but in its stamps file).
  StoreStamp stamp;
};

// Bytes of one record of the index file, and the name units it holds.
inline constexpr size_t kIndexRecordBytes = 536;
inline constexpr size_t kIndexNameUnits = 260;

// Case-insensitive order of names (towupper unit by unit), the index order.
int CompareNamesIgnoringCase(std::u16string_view a, std::u16string_view b);

// Whether a directory entry's name (as the directory gives it) is a logbook
// file's: something before ".KXL", in any letter case.
bool HasLogbookSuffix(std::string_view fileName);

// The entries decoded from an index file's bytes; false when the bytes do
// not begin with FF FE. A short last record is ignored; a name is read up to
// its first zero unit.
bool DecodeIndexFile(std::string_view bytes, std::vector<LogFileIndexEntry>* entries);
// The file's bytes for the entries, in the order given.
std::string EncodeIndexFile(const std::vector<LogFileIndexEntry>& entries);

class LogFileIndex {
 public:
  // Readers: consistent copies under the shared lock.
  std::vector<LogFileIndexEntry> Snapshot() const;
  bool Find(std::u16string_view name, LogFileIndexEntry* entry) const;
  size_t size() const;
  // Calls fn(entry) for every entry in index order under the shared lock;
  // fn must not change the index.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    std::shared_lock lock(mu_);
    for (const LogFileIndexEntry& e : entries_) fn(e);
  }

  // Writers (REQUIRES: LogbookLock() held). Insert keeps the first of names
  // that are equal apart from case; false when the name was there already.
  bool Insert(const LogFileIndexEntry& entry, bool seen);
  bool Remove(std::u16string_view name);
  // Sets the range of an entry that exists, with the stamp it was read
  // under (none: read again before it is trusted); false when it does not.
  bool Update(std::u16string_view name, DATE first, DATE last, const StoreStamp& stamp = {});
  void Clear();

  // The lookup set: whether a name (exact) is indexed, marking it seen.
  bool MarkSeen(std::u16string_view name);
  // The same for the names of one directory walk, under one lock: marks
  // dir + "/" + file for each file name (UTF-8, as the directory gives it).
  // Holds the lock while it lives: no writer may run meanwhile, so the
  // names that are not indexed are collected and entered after it ends.
  class SeenWalk {
   public:
    SeenWalk(LogFileIndex& index, std::u16string_view dir);
    bool Mark(std::string_view file);

   private:
    std::shared_lock<std::shared_mutex> lock_;
    LogFileIndex& index_;
    std::string key_;
    size_t prefix_;
  };
  // Removes every entry not marked seen since the last sweep and clears the
  // marks; the number removed.
  size_t SweepUnseen();

  // The index file and its stamps, each read or written under the index
  // file's lock between processes. Load replaces the index with the file's
  // entries (none when it cannot be read; a file without FF FE is deleted).
  // Write replaces the file unless the index is empty; WriteChanged writes
  // only what changed since the last Load or Write: nothing, the records
  // whose range or stamp changed (in place, where the file still holds the
  // same names), or the whole file.
  void Load(const std::string& path);
  void Write(const std::string& path, bool flushToDisk);
  void WriteChanged(const std::string& path, bool flushToDisk);
  bool dirty() const;

 private:
  // Position of name in entries_ (or where it would go) by the index order.
  size_t LowerBound(std::u16string_view name) const;
  // Position of the entry with exactly this name, or npos.
  size_t FindExact(std::u16string_view name) const;
  void MarkChanged(size_t pos);
  // REQUIRES: mu_ and the index file's lock held.
  void WriteWholeLocked(const std::string& path, bool flushToDisk);
  bool WriteRecordsInPlace(const std::string& path, bool flushToDisk);
  // The stamps file of every entry, for the index file of that identity.
  void WriteStampsWhole(const std::string& path, uint64_t indexDevice, uint64_t indexInode,
                        bool flushToDisk);

  mutable std::shared_mutex mu_;
  std::vector<LogFileIndexEntry> entries_;  // in index order
  // The lookup set: every indexed name, exactly, with its seen mark; it
  // answers "is this logbook indexed" without walking the index. It holds
  // the names in UTF-8 (lone surrogates kept apart), the form a directory
  // listing gives, so that a walk converts nothing. Its hash is the
  // standard string hash: a weighted sum of the upper-case units collides
  // for names that differ in a few digits (10,000 trigger-named logbooks
  // share 1,696 sums).
  NameSet lookup_;
  // Positions of entries whose range changed since the file was written,
  // while its layout still matches (layoutChanged_ false).
  std::vector<size_t> changedRecords_;
  bool layoutChanged_ = false;
  bool fileMatches_ = false;  // the file holds exactly the records of entries_
};

// The name of the logbook that was current in the previous run (empty when
// none); sets PeriodKey or NewLogbookPending.
std::u16string FindLatestLogbook(LogbookSettings& settings);

}  // namespace kxls
