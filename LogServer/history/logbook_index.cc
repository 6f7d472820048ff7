#include "history/logbook_index.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "logbook/entry_range.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
#include "logbook/server_listings.h"
#include "logbook/database_session.h"
#include "logbook/period_name.h"
#include "store/schema.h"
#include "logbook/size_control.h"
#include "store/store.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

constexpr std::u16string_view kFileSuffix = u".KXL";
// A logbook name is a file name with ".KXL" after it, which must fit the
// file system's 255 bytes, and a part of the 260-unit paths and keys.
constexpr size_t kMaxNameBytes = 255 - 4;

}  // namespace

LogbookIndex::LogbookIndex(LogbookSettings& settings, CurrentLogbook& logbook)
    : settings_(settings), logbook_(logbook) {}

// The store and table of a logbook by its index key and client name.
kx::Status LogbookIndex::ReadStoreRange(std::u16string_view key, std::u16string_view logbook,
                                        DATE* from, DATE* to) {
  const LogbookSettings& s = settings_;
  kxdb::StoreParams params = LogbookStoreParams(s);
  // Read-write, so that the last connection's close removes the side files
  // a reader of a logbook in WAL mode makes; the store is read-checked before
  // anything is written, so a damaged file stays as it is.
  params.databaseName = s.UseSqlServer ? s.SqlDatabaseName : std::u16string(key);
  std::unique_ptr<kxdb::Connection> db;
  if (kx::Status opened = kxdb::OpenStore(params, false, &db); !opened.ok()) return opened;
  const std::u16string table = s.UseSqlServer ? EntryTableName(logbook) : u"Logbook";
  return ReadEntryRange(*db, table, from, to);
}

// The range of a logbook file read with the stamp it was read under: taken
// before the read, so that any later write shows in it.
kx::Status LogbookIndex::ReadStampedFileRange(std::u16string_view key, DATE* from, DATE* to,
                                              StoreStamp* stamp) {
  *stamp = TakeStoreStamp(kx::Utf16ToUtf8(key));
  kx::Status st = ReadStoreRange(key, u"", from, to);
  if (!st.ok() || !StampSettled(*stamp, kx::Env::Default()->NowMicros())) *stamp = StoreStamp();
  return st;
}

// Reads the range of an indexed logbook file again, with its stamp.
void LogbookIndex::RereadFileEntry(const std::u16string& key) {
  DATE from = 0, to = 0;
  StoreStamp stamp;
  if (ReadStampedFileRange(key, &from, &to, &stamp).ok()) {
    files_.Update(key, from, to, stamp);
  }
}

// The same when the file no longer looks as it did when its range was read.
void LogbookIndex::CheckFileEntry(const LogFileIndexEntry& entry) {
  const StoreStamp now = TakeStoreStamp(kx::Utf16ToUtf8(entry.Name));
  if (!now.known() || now == entry.stamp) return;  // gone: the refresh drops it
  RereadFileEntry(entry.Name);
}

// A connection to the server database for the index's reads: the parked
// session's, which the Logbook lock's holder may use between entries, or
// else one of its own in *own. REQUIRES: LogbookLock() held.
kxdb::Connection* LogbookIndex::ServerConnection(std::unique_ptr<kxdb::Connection>* own) {
  LogbookSession* parked = logbook_.parkedSession();
  if (parked && parked->connection && !parked->connection->Broken() &&
      parked->batchDepth == 0) {
    return parked->connection.get();
  }
  if (!OpenServerDatabase(settings_, own).ok()) return nullptr;
  return own->get();
}

// The ranges of server logbooks, read again together: a few statements of
// MIN and MAX over each table's Date index, whatever wrote into them.
void LogbookIndex::CheckServerEntries(kxdb::Connection* db,
                                      const std::vector<std::u16string>& names) {
  if (names.empty() || !db) return;
  const kxdb::Dialect& d = db->dialect();
  const std::u16string date = d.QuoteIdentifier(u"Date");
  constexpr size_t kPerStatement = 200;
  for (size_t begin = 0; begin < names.size(); begin += kPerStatement) {
    const size_t end = std::min(names.size(), begin + kPerStatement);
    std::u16string sql;
    for (size_t i = begin; i < end; ++i) {
      if (i != begin) sql += u" UNION ALL ";
      sql += u"SELECT " + kx::Utf8ToUtf16(std::to_string(i - begin)) + u", MIN(" + date +
             u"), MAX(" + date + u") FROM " + d.QuoteIdentifier(EntryTableName(names[i]));
    }
    std::vector<kxdb::Row> rows;
    if (!db->Query(sql, {}, &rows).ok()) return;
    for (const kxdb::Row& row : rows) {
      if (row.size() < 3) continue;
      const auto* n = std::get_if<int64_t>(&row[0]);
      const int64_t i = n ? *n : -1;
      if (i < 0 || static_cast<size_t>(i) >= end - begin) continue;
      files_.Update(names[begin + static_cast<size_t>(i)], kxdb::DateOf(row[1]),
                    kxdb::DateOf(row[2]));
    }
  }
}

void LogbookIndex::Refresh(bool rebuild) {
  LogbookSettings& s = settings_;
  LogFileIndex& index = files_;
  if (rebuild) index.Clear();
  // Server logbooks are listed and read on one connection.
  std::unique_ptr<kxdb::Connection> own;
  kxdb::Connection* db = s.UseSqlServer ? ServerConnection(&own) : nullptr;
  // Logbooks not indexed yet: read once, entered with their range.
  auto enter = [&](const std::u16string& key, std::u16string_view name) {
    DATE from = 0, to = 0;
    StoreStamp stamp;
    if (s.UseSqlServer ? !db || !ReadEntryRange(*db, EntryTableName(name), &from, &to).ok()
                       : !ReadStampedFileRange(key, &from, &to, &stamp).ok()) {
      return;
    }
    index.Insert({key, from, to, stamp}, /*seen=*/!rebuild);
  };
  // Logbooks indexed before this refresh, whose ranges are checked against
  // their stores before anyone trusts them: another process may have
  // written into any of them.
  std::vector<std::u16string> known;
  // Files that had a write-ahead log when the directory was listed. A log
  // made after the listing holds only what was written during this refresh,
  // which the next one finds (the log's stat then differs from the stamp).
  std::unordered_set<std::string> withLog;
  if (s.UseSqlServer) {
    std::vector<ServerLogbook> tables;
    if (db) ListServerLogbooks(s, ListingOrder::kAny, &tables, db);
    for (const ServerLogbook& t : tables) {
      if (!rebuild && index.MarkSeen(t.name)) {
        known.push_back(t.name);
      } else {
        enter(t.name, t.name);
      }
    }
  } else {
    // Known files cost one lookup of the name as listed, all under one
    // lock; the others are entered after the walk, which holds that lock.
    std::vector<std::string> unknown;
    {
      LogFileIndex::SeenWalk walk(index, s.LogPath);
      kx::Env::Default()->ListDirectory(
          kx::Utf16ToUtf8(s.LogPath), [&](std::string_view file, bool isDirectory) {
            if (file.size() > 4 && file.substr(file.size() - 4) == "-wal" &&
                HasLogbookSuffix(file.substr(0, file.size() - 4))) {
              withLog.emplace(file.substr(0, file.size() - 4));
              return;
            }
            if (!HasLogbookSuffix(file) || isDirectory) return;
            if (rebuild || !walk.Mark(file)) unknown.emplace_back(file);
          });
    }
    for (const std::string& file : unknown) {
      const std::u16string key = s.LogPath + u"/" + kx::Utf8ToUtf16(file);
      const size_t prefix = s.LogPath.size() + 1;
      enter(key, std::u16string_view(key).substr(prefix, key.size() - prefix - 4));
    }
  }
  if (!rebuild) index.SweepUnseen();
  if (s.UseSqlServer) {
    CheckServerEntries(db, known);
  } else if (!rebuild) {
    // A stat of each file (and its log) tells which ones changed; only
    // those are read again.
    std::vector<std::u16string> changed;
    const size_t prefix = kx::Utf16ToUtf8(s.LogPath).size() + 1;
    index.ForEach([&](const LogFileIndexEntry& e) {
      const std::string path = kx::Utf16ToUtf8(e.Name);
      const bool log = path.size() > prefix && withLog.count(path.substr(prefix)) != 0;
      if (TakeStoreStamp(path, log) != e.stamp) changed.push_back(e.Name);
    });
    for (const std::u16string& key : changed) RereadFileEntry(key);
  }
  WriteFileIndex();
}

std::u16string LogbookIndex::IndexKeyOf(std::u16string_view name) const {
  const LogbookSettings& s = settings_;
  if (s.UseSqlServer) return std::u16string(name);
  return s.LogPath + u"/" + std::u16string(name) + std::u16string(kFileSuffix);
}

std::u16string LogbookIndex::ClientNameOf(std::u16string_view key) const {
  return settings_.UseSqlServer ? std::u16string(key) : LogbookNameOfPath(key);
}

bool LogbookIndex::CheckClientLogbookName(std::u16string_view name, const char* what) const {
  const bool fits = settings_.UseSqlServer
                        ? ServerLogbookNameFits(name)
                        : kx::Utf16ToUtf8(name).size() <= kMaxNameBytes;
  if (IsValidLogbookName(name) && fits) return true;
  ReportText(5, "%s: \"%s\" is not a logbook name (one name, not \".\" or \"..\", without \"/\", "
                "\"\\\" or NUL, short enough for a file or table name)",
             what, kx::Utf16ToUtf8(name).c_str());
  return false;
}

void LogbookIndex::LoadFileIndex() {
  NamedLockGuard lock(LogbookLock(), "LoadFileIndex");
  const LogbookSettings& s = settings_;
  if (!s.IndexFilePath.empty()) files_.Load(kx::Utf16ToUtf8(s.IndexFilePath));
  SetLogPath(u"");
  ReportInfo(MSG_INDEX_READY);
}

void LogbookIndex::RefreshFileIndex(bool rebuild) {
  NamedLockGuard lock(LogbookLock(), "RefreshFileIndex");
  Refresh(rebuild);
}

void LogbookIndex::RemoveFromFileIndex(std::u16string_view key) {
  files_.Remove(key);
}

void LogbookIndex::AddToFileIndex(std::u16string_view key, DATE from, DATE to) {
  if (!files_.Update(key, from, to)) {
    files_.Insert({std::u16string(key), from, to}, false);
  }
}

void LogbookIndex::ClearFileIndex() { files_.Clear(); }

void LogbookIndex::WriteFileIndex() {
  const LogbookSettings& s = settings_;
  if (s.IndexFilePath.empty()) return;
  files_.WriteChanged(kx::Utf16ToUtf8(s.IndexFilePath), s.FlushFileBuffers);
}

LogbookIndex::RangeSource LogbookIndex::LogbookRange(std::u16string_view name, DATE* from,
                                                     DATE* to) {
  *from = *to = 0;
  const LogbookSettings& s = settings_;
  const std::u16string current = logbook_.CurrentName();
  const std::u16string_view logbook = name.empty() ? std::u16string_view(current) : name;
  const std::u16string key = name.empty() ? s.CurrentPath : IndexKeyOf(name);
  LogFileIndexEntry entry;
  if (files_.Find(key, &entry)) {
    // An indexed logbook answers from the index, but only with a range that
    // still holds for its store.
    if (s.UseSqlServer) {
      NamedLockGuard lock(LogbookLock(), "LogFileInfo");
      std::unique_ptr<kxdb::Connection> own;
      CheckServerEntries(ServerConnection(&own), {key});
    } else {
      CheckFileEntry(entry);
    }
    files_.Find(key, &entry);
    *from = entry.FirstTime;
    *to = entry.LastTime;
    return RangeSource::kIndex;
  }
  DATE f = 0, t = 0;
  if (!ReadStoreRange(key, logbook, &f, &t).ok()) return RangeSource::kUnreadable;
  *from = f;
  *to = t;
  return RangeSource::kStore;
}

std::vector<std::u16string> LogbookIndex::EnumIndexedLogFiles(DATE from, DATE to) {
  RefreshFileIndex(false);
  std::vector<std::u16string> names;
  for (const LogFileIndexEntry& e : files_.Snapshot()) {
    if (from != 0 && from > e.LastTime) continue;
    if (to != 0 && e.FirstTime > to) continue;
    names.push_back(ClientNameOf(e.Name));
  }
  return names;
}

// SetLogFilePath's work under the lock: the new path (or none), the index,
// the size totals.
void LogbookIndex::SetLogPath(const std::u16string& path) {
  NamedLockGuard lock(LogbookLock(), "SetLogFilePath");
  LogbookSettings& s = settings_;
  ReportInfo(MSG_INDEX_CREATING);
  if (!path.empty() && path != s.LogPath) {
    s.LogPath = path;
    Refresh(/*rebuild=*/true);
  } else {
    Refresh(/*rebuild=*/false);
  }
  if (s.MaxFiles != 0 || s.MaxSizeKb != 0) {
    SizeTotals totals;
    const std::vector<LogFileIndexEntry> entries = files_.Snapshot();
    if (s.UseSqlServer) {
      totals.files = static_cast<int32_t>(entries.size());
      totals.sizeKb = logbook_.ServerDatabaseSizeKb();
    } else {
      for (const LogFileIndexEntry& e : entries) {
        kx::Env::FileStat st;
        if (kx::Env::Default()->Stat(kx::Utf16ToUtf8(e.Name), &st).ok() && st.size > 0) {
          ++totals.files;
          totals.sizeKb += SizeKbOf(st.size);
        }
      }
    }
    logbook_.SetSizeTotals(totals);
  }
}

}  // namespace kxls
