// The server's operations on its historical file index: bringing it in line
// with the logbooks that exist, the ranges of logbooks, and the listings.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_set>

#include "catalogue/catalogue_store.h"
#include "frame/server_object.h"
#include "history/file_index.h"
#include "history/server_listings.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/current_logbook.h"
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

bool EndsWithSuffix(std::string_view name) {
  if (name.size() <= 4) return false;
  return kx::EqualsIgnoreCase(name.substr(name.size() - 4), ".KXL");
}


// The statement of MIN and MAX of the dates of a logbook's entry table.
// One aggregate a SELECT: SQLite answers a lone MIN or MAX from the end of
// the Date index, but MIN and MAX together by a scan of the table, which at
// every close would grow with the logbook.
std::u16string RangeStatement(const kxdb::Dialect& d, std::u16string_view table) {
  const std::u16string date = d.QuoteIdentifier(u"Date"), source = d.QuoteIdentifier(table);
  return u"SELECT (SELECT MIN(" + date + u") FROM " + source + u") AS DateMin, (SELECT MAX(" +
         date + u") FROM " + source + u") AS DateMax";
}

void TakeRange(const std::vector<kxdb::Row>& rows, DATE* from, DATE* to) {
  if (!rows.empty() && rows[0].size() >= 2) {
    *from = kxdb::DateOf(rows[0][0]);
    *to = kxdb::DateOf(rows[0][1]);
  }
}

}  // namespace

HRESULT ReadEntryRange(kxdb::Connection& db, std::u16string_view table, DATE* from, DATE* to) {
  std::vector<kxdb::Row> rows;
  HRESULT hr = db.Query(RangeStatement(db.dialect(), table), {}, &rows);
  if (FAILED(hr)) return hr;
  TakeRange(rows, from, to);
  return S_OK;
}

namespace {

// The store and table of a logbook by its index key and client name.
HRESULT ReadStoreRange(CKXEInterface& server, std::u16string_view key,
                       std::u16string_view logbook, DATE* from, DATE* to) {
  const LogbookSettings& s = server.settings;
  kxdb::StoreParams params = LogbookStoreParams(server.settings);
  // Read-write, so that the last connection's close removes the side files
  // a reader of a logbook in WAL mode makes; the store is read-checked before
  // anything is written, so a damaged file stays as it is.
  params.databaseName = s.UseSqlServer ? s.SqlDatabaseName : std::u16string(key);
  std::unique_ptr<kxdb::Connection> db;
  if (FAILED(kxdb::OpenStore(params, false, &db))) return S_FALSE;
  const std::u16string table = s.UseSqlServer ? EntryTableName(logbook) : u"Logbook";
  return ReadEntryRange(*db, table, from, to);
}

// The range of a logbook file read with the stamp it was read under: taken
// before the read, so that any later write shows in it.
HRESULT ReadStampedFileRange(CKXEInterface& server, std::u16string_view key,
                             DATE* from, DATE* to, StoreStamp* stamp) {
  *stamp = TakeStoreStamp(kx::Utf16ToUtf8(key));
  HRESULT hr = ReadStoreRange(server, key, u"", from, to);
  if (hr != S_OK || !StampSettled(*stamp, kx::Env::Default()->NowMicros())) *stamp = StoreStamp();
  return hr;
}

// Reads the range of an indexed logbook file again, with its stamp.
void RereadFileEntry(CKXEInterface& server, const std::u16string& key) {
  DATE from = 0, to = 0;
  StoreStamp stamp;
  if (ReadStampedFileRange(server, key, &from, &to, &stamp) == S_OK) {
    server.fileIndex->Update(key, from, to, stamp);
  }
}

// The same when the file no longer looks as it did when its range was read.
void CheckFileEntry(CKXEInterface& server, const LogFileIndexEntry& entry) {
  const StoreStamp now = TakeStoreStamp(kx::Utf16ToUtf8(entry.Name));
  if (!now.known() || now == entry.stamp) return;  // gone: the refresh drops it
  RereadFileEntry(server, entry.Name);
}

// A connection to the server database for the index's reads: the parked
// session's, which the Logbook lock's holder may use between entries, or
// else one of its own in *own. REQUIRES: LogbookLock() held.
kxdb::Connection* ServerConnection(CKXEInterface& server,
                                   std::unique_ptr<kxdb::Connection>* own) {
  LogbookSession* parked = server.parkedSession.get();
  if (parked && parked->connection && !parked->connection->Broken() &&
      parked->batchDepth == 0) {
    return parked->connection.get();
  }
  if (FAILED(OpenServerDatabase(server.settings, own))) return nullptr;
  return own->get();
}

// The ranges of server logbooks, read again together: a few statements of
// MIN and MAX over each table's Date index, whatever wrote into them.
void CheckServerEntries(CKXEInterface& server, kxdb::Connection* db,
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
    if (FAILED(db->Query(sql, {}, &rows))) return;
    for (const kxdb::Row& row : rows) {
      if (row.size() < 3) continue;
      const auto* n = std::get_if<int64_t>(&row[0]);
      const int64_t i = n ? *n : -1;
      if (i < 0 || static_cast<size_t>(i) >= end - begin) continue;
      server.fileIndex->Update(names[begin + static_cast<size_t>(i)], kxdb::DateOf(row[1]),
                               kxdb::DateOf(row[2]));
    }
  }
}

void Refresh(CKXEInterface& server, bool rebuild) {
  LogbookSettings& s = server.settings;
  LogFileIndex& index = *server.fileIndex;
  if (rebuild) index.Clear();
  // Server logbooks are listed and read on one connection.
  std::unique_ptr<kxdb::Connection> own;
  kxdb::Connection* db = s.UseSqlServer ? ServerConnection(server, &own) : nullptr;
  // Logbooks not indexed yet: read once, entered with their range.
  auto enter = [&](const std::u16string& key, std::u16string_view name) {
    DATE from = 0, to = 0;
    StoreStamp stamp;
    const HRESULT hr = s.UseSqlServer
                           ? (db ? ReadEntryRange(*db, EntryTableName(name), &from, &to) : E_FAIL)
                           : ReadStampedFileRange(server, key, &from, &to, &stamp);
    if (hr != S_OK) return;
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
    if (db) ListServerLogbooks(server.settings, ListingOrder::kAny, &tables, db);
    for (const ServerLogbook& t : tables) {
      if (!rebuild && index.MarkSeen(t.name)) {
        known.push_back(t.name);
      } else {
        enter(t.name, t.name);
      }
    }
  } else if (DIR* dir = ::opendir(kx::Utf16ToUtf8(s.LogPath).c_str())) {
    // Known files cost one lookup of the name as listed, all under one
    // lock; the others are entered after the walk, which holds that lock.
    std::vector<std::string> unknown;
    {
      LogFileIndex::SeenWalk walk(index, s.LogPath);
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view file = e->d_name;
        if (file.size() > 4 && file.substr(file.size() - 4) == "-wal" &&
            EndsWithSuffix(file.substr(0, file.size() - 4))) {
          withLog.emplace(file.substr(0, file.size() - 4));
          continue;
        }
        if (!EndsWithSuffix(file) || e->d_type == DT_DIR) continue;
        if (rebuild || !walk.Mark(file)) unknown.emplace_back(file);
      }
    }
    ::closedir(dir);
    for (const std::string& file : unknown) {
      const std::u16string key = s.LogPath + u"/" + kx::Utf8ToUtf16(file);
      const size_t prefix = s.LogPath.size() + 1;
      enter(key, std::u16string_view(key).substr(prefix, key.size() - prefix - 4));
    }
  }
  if (!rebuild) index.SweepUnseen();
  if (s.UseSqlServer) {
    CheckServerEntries(server, db, known);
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
    for (const std::u16string& key : changed) RereadFileEntry(server, key);
  }
  WriteFileIndex(server);
}

}  // namespace

std::u16string IndexKeyOf(const CKXEInterface& server, std::u16string_view name) {
  const LogbookSettings& s = server.settings;
  if (s.UseSqlServer) return std::u16string(name);
  return s.LogPath + u"/" + std::u16string(name) + std::u16string(kFileSuffix);
}

std::u16string ClientNameOf(const CKXEInterface& server, std::u16string_view key) {
  if (server.settings.UseSqlServer) return std::u16string(key);
  const size_t slash = key.rfind(u'/');
  if (slash != std::u16string_view::npos) key.remove_prefix(slash + 1);
  if (key.size() >= 4 && kx::EqualsIgnoreCase(key.substr(key.size() - 4), kFileSuffix)) {
    key.remove_suffix(4);
  }
  return std::u16string(key);
}

bool CheckClientLogbookName(const CKXEInterface& server, std::u16string_view name,
                            const char* what) {
  const bool fits = server.settings.UseSqlServer
                        ? ServerLogbookNameFits(name)
                        : kx::Utf16ToUtf8(name).size() <= kMaxNameBytes;
  if (IsValidLogbookName(name) && fits) return true;
  ReportText(5, "%s: \"%s\" is not a logbook name (one name, not \".\" or \"..\", without \"/\", "
                "\"\\\" or NUL, short enough for a file or table name)",
             what, kx::Utf16ToUtf8(name).c_str());
  return false;
}

void LoadFileIndex(CKXEInterface& server) {
  NamedLockGuard lock(LogbookLock(), "LoadFileIndex");
  const LogbookSettings& s = server.settings;
  if (!s.IndexFilePath.empty()) server.fileIndex->Load(kx::Utf16ToUtf8(s.IndexFilePath));
  SetLogPath(server, u"");
  ReportInfo(MSG_INDEX_READY);
}

void RefreshFileIndex(CKXEInterface& server, bool rebuild) {
  NamedLockGuard lock(LogbookLock(), "RefreshFileIndex");
  Refresh(server, rebuild);
}

void RemoveFromFileIndex(CKXEInterface& server, std::u16string_view key) {
  server.fileIndex->Remove(key);
}

void AddToFileIndex(CKXEInterface& server, std::u16string_view key, DATE from, DATE to) {
  if (!server.fileIndex->Update(key, from, to)) {
    server.fileIndex->Insert({std::u16string(key), from, to}, false);
  }
}

void ClearFileIndex(CKXEInterface& server) { server.fileIndex->Clear(); }

void WriteFileIndex(CKXEInterface& server) {
  const LogbookSettings& s = server.settings;
  if (s.IndexFilePath.empty()) return;
  server.fileIndex->WriteChanged(kx::Utf16ToUtf8(s.IndexFilePath), s.FlushFileBuffers);
}

HRESULT LogbookRange(CKXEInterface& server, std::u16string_view name, DATE* from, DATE* to) {
  *from = *to = 0;
  const LogbookSettings& s = server.settings;
  const std::u16string current = CurrentName(server);
  const std::u16string_view logbook = name.empty() ? std::u16string_view(current) : name;
  const std::u16string key = name.empty() ? s.CurrentPath : IndexKeyOf(server, name);
  LogFileIndexEntry entry;
  if (server.fileIndex->Find(key, &entry)) {
    // An indexed logbook answers from the index, but only with a range that
    // still holds for its store.
    if (s.UseSqlServer) {
      NamedLockGuard lock(LogbookLock(), "LogFileInfo");
      std::unique_ptr<kxdb::Connection> own;
      CheckServerEntries(server, ServerConnection(server, &own), {key});
    } else {
      CheckFileEntry(server, entry);
    }
    server.fileIndex->Find(key, &entry);
    *from = entry.FirstTime;
    *to = entry.LastTime;
    return S_FALSE;
  }
  DATE f = 0, t = 0;
  if (ReadStoreRange(server, key, logbook, &f, &t) != S_OK) return S_FALSE;
  *from = f;
  *to = t;
  return S_OK;
}

HRESULT ReadSessionRange(LogbookSession& session, DATE* from, DATE* to) {
  *from = *to = 0;
  if (!session.connection) return E_UNEXPECTED;
  // Asked at every close, which without FastSave follows every entry: the
  // statement stays prepared with the session's connection.
  kxdb::Connection& db = *session.connection;
  HRESULT hr = S_OK;
  if (!session.rangeQuery &&
      FAILED(hr = db.Prepare(RangeStatement(db.dialect(), session.entryTable), &session.rangeQuery))) {
    return hr;
  }
  std::vector<kxdb::Row> rows;
  if (FAILED(hr = session.rangeQuery->Query({}, &rows))) {
    session.rangeQuery.reset();  // prepared again next time, should the table have changed
    return hr;
  }
  TakeRange(rows, from, to);
  return S_OK;
}

std::vector<std::u16string> EnumIndexedLogFiles(CKXEInterface& server, DATE from, DATE to) {
  RefreshFileIndex(server, false);
  std::vector<std::u16string> names;
  for (const LogFileIndexEntry& e : server.fileIndex->Snapshot()) {
    if (from != 0 && from > e.LastTime) continue;
    if (to != 0 && e.FirstTime > to) continue;
    names.push_back(ClientNameOf(server, e.Name));
  }
  return names;
}

// SetLogFilePath's work under the lock: the new path (or none), the index,
// the size totals.
void SetLogPath(CKXEInterface& server, const std::u16string& path) {
  NamedLockGuard lock(LogbookLock(), "SetLogFilePath");
  LogbookSettings& s = server.settings;
  ReportInfo(MSG_INDEX_CREATING);
  if (!path.empty() && path != s.LogPath) {
    s.LogPath = path;
    Refresh(server, /*rebuild=*/true);
  } else {
    Refresh(server, /*rebuild=*/false);
  }
  if (s.MaxFiles != 0 || s.MaxSizeKb != 0) {
    SizeTotals totals;
    const std::vector<LogFileIndexEntry> entries = server.fileIndex->Snapshot();
    if (s.UseSqlServer) {
      totals.files = static_cast<int32_t>(entries.size());
      totals.sizeKb = ServerDatabaseSizeKb(server);
    } else {
      for (const LogFileIndexEntry& e : entries) {
        kx::Env::FileStat st;
        if (kx::Env::Default()->Stat(kx::Utf16ToUtf8(e.Name), &st).ok() && st.size > 0) {
          ++totals.files;
          totals.sizeKb += SizeKbOf(st.size);
        }
      }
    }
    server.sizeTotals = totals;
  }
}

}  // namespace kxls
