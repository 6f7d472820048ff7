#include "logbook/size_control.h"

#include <cerrno>
#include <cstring>
#include <memory>

#include "config/logbook_settings.h"
#include "logbook/current_logbook.h"
#include "logbook/server_listings.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "store/schema.h"
#include "logbook/entry_sealer.h"
#include "store/store.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

constexpr int kMaxRemovalsPerClose = 10;

// When a file came into being: its birth time where the file system keeps
// one, else its last modification (a logbook is written from its creation
// on, so the oldest modification is the oldest logbook there too).
bool CreationTime(const std::string& path, int64_t* nanos) {
  kx::Env::FileStat st;
  if (!kx::Env::Default()->Stat(path, &st).ok()) return false;
  *nanos = st.birthNanos != 0 ? st.birthNanos : st.mtimeNanos;
  return true;
}

}  // namespace

// Removes the oldest historical logbook; false when there is none to
// remove, it is the current one, or it could not be removed (reported).
bool CurrentLogbook::RemoveOldestLogbook() {
  LogbookSettings& s = host_.settings();
  std::u16string path, key;
  int32_t sizeKb = 0;
  if (s.UseSqlServer) {
    std::vector<ServerLogbook> oldest;
    if (!ListServerLogbooks(s, ListingOrder::kOldestFirst, &oldest).ok() || oldest.empty()) {
      return false;
    }
    path = key = oldest[0].name;
  } else {
    int64_t earliest = 0;
    for (const std::u16string& indexed : host_.IndexedKeys()) {
      int64_t created;
      if (!CreationTime(kx::Utf16ToUtf8(indexed), &created)) continue;  // gone
      if (path.empty() || created < earliest) {
        earliest = created;
        path = key = indexed;
      }
    }
    if (path.empty()) return false;
    sizeKb = FileSizeKb(path);
  }
  if (kx::EqualsIgnoreCase(path, s.CurrentPath)) return false;  // never the current one
  // A sealed logbook leaves its removal record in the chain before it goes.
  if (host_.sealer().RecordRemoval(key) != RemovalVerdict::kMayGo) return false;

  // A connection kept from an earlier close must not outlive its store.
  if (parked_ && (s.UseSqlServer ? parked_->tableName == key : parked_->databaseName == path)) {
    parked_.reset();
  }
  if (s.UseSqlServer) {
    std::unique_ptr<kxdb::Connection> db;
    kx::Status st = OpenServerDatabase(s, &db);
    if (db) {
      const kxdb::Dialect& d = db->dialect();
      st = db->Execute(u"DROP TABLE " + d.QuoteIdentifier(EntryTableName(key)));
      if (st.ok()) {
        // The notes, their history and the seals go with their entries; the
        // bookkeeping row with its table.
        db->Execute(u"DROP TABLE IF EXISTS " +
                    d.QuoteIdentifier(std::u16string(kNotesTablePrefix) + key));
        db->Execute(u"DROP TABLE IF EXISTS " +
                    d.QuoteIdentifier(std::u16string(kNoteHistoryTablePrefix) + key));
        db->Execute(u"DROP TABLE IF EXISTS " +
                    d.QuoteIdentifier(std::u16string(kSealsTablePrefix) + key));
        const kxdb::Value name = EntryTableName(key);
        db->Execute(u"DELETE FROM " + d.QuoteIdentifier(kCreationTimesTable) + u" WHERE " +
                        d.QuoteIdentifier(u"name") + u" = ?",
                    std::span<const kxdb::Value>(&name, 1));
      }
    }
    if (!st.ok()) {
      const std::vector<kx::ErrorRecord>& records = st.records();
      ReportText(5, "historical logbook %s could not be deleted while size controlling: %s",
                 kx::Utf16ToUtf8(path).c_str(),
                 records.empty() ? "no connection" : records.front().description.c_str());
      return false;
    }
    if (s.MaxSizeKb > 0) sizeTotals_.sizeKb = ServerDatabaseSizeKb();
  } else {
    const kx::Status st = kxdb::RemoveStoreFiles(path);
    if (!st.ok()) {
      const int error =
          st.records().empty() ? 0 : static_cast<int>(st.records().front().nativeCode);
      ReportText(5, "historical logbook %s could not be deleted while size controlling: %s (%d)",
                 kx::Utf16ToUtf8(path).c_str(), std::strerror(error), error);
      return false;
    }
    sizeTotals_.sizeKb -= sizeKb;
  }
  --sizeTotals_.files;
  host_.UnindexLogbook(key);
  ReportInfo(MSG_SIZE_CONTROL_DELETED, {path});
  return true;
}

int32_t FileSizeKb(const std::u16string& path) {
  kx::Env::FileStat st;
  if (!kx::Env::Default()->Stat(kx::Utf16ToUtf8(path), &st).ok()) return 0;
  return SizeKbOf(st.size);
}

int32_t CurrentLogbook::ServerDatabaseSizeKb(kxdb::Connection* given) {
  std::unique_ptr<kxdb::Connection> own;
  if (!given && !OpenServerDatabase(host_.settings(), &own).ok()) own.reset();
  kxdb::Connection* db = given ? given : own.get();
  if (!db) return 0;
  std::vector<kxdb::Row> rows;
  if (!db->Query(u"SELECT pg_database_size(current_database())", {}, &rows).ok() || rows.empty() ||
      rows[0].empty()) {
    return 0;
  }
  const auto* bytes = std::get_if<int64_t>(&rows[0][0]);
  if (!bytes) return 0;
  // Units of 1000 bytes, half up; beyond 32 bits the total stays at its top.
  const int64_t kb = (*bytes + 500) / 1000;
  return kb > INT32_MAX ? INT32_MAX : static_cast<int32_t>(kb);
}

void CurrentLogbook::RunSizeControl() {
  AssertLocked();
  const LogbookSettings& s = host_.settings();
  if (s.MaxFiles > 0) {
    for (int i = 0; i < kMaxRemovalsPerClose && sizeTotals_.files > s.MaxFiles; ++i) {
      if (!RemoveOldestLogbook()) break;
    }
  }
  if (s.MaxSizeKb > 0) {
    for (int i = 0; i < kMaxRemovalsPerClose && sizeTotals_.sizeKb > s.MaxSizeKb; ++i) {
      if (!RemoveOldestLogbook()) break;
    }
  }
}

}  // namespace kxls
