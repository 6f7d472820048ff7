/*
 * Runs the integrity checks that a verification adds beside the seal chain. CheckStoreIntegrity
 * runs SQLite's integrity_check on a file store; on a server store it runs amcheck's
 * bt_index_check on each B-tree index of the logbook's entry, notes, note-history and seals
 * tables. Both collect the problems they find as text. IndexRangeHidesEntries compares the logbook
 * index's stored range for a file with the dates its entries really reach. Store failures come
 * back as a status, problems found as strings.
 */
#include "history/store_checks.h"

#include <cstdio>

#include "kx/utf.h"
#include "store/schema.h"

namespace kxls {
namespace {

// SQLite stops after this many problems; one is enough to say the store
// misleads its readers.
constexpr int kMaxProblems = 20;

std::string DateText(DATE d) {
  char buf[32];
  // Six decimals of a day; for example 45000.5 prints as 45000.500000.
  std::snprintf(buf, sizeof buf, "%.6f", d);
  return buf;
}

std::string ErrorText(const kx::Status& failure) {
  const std::vector<kx::ErrorRecord>& errors = failure.records();
  return errors.empty() ? std::string("no message") : errors.front().description;
}

kx::Status CheckServerIndexes(kxdb::Connection& db, std::u16string_view tableName,
                              std::vector<std::string>* problems, std::string* notChecked) {
  std::vector<kxdb::Row> rows;
  kx::Status st = db.Query(u"SELECT 1 FROM pg_extension WHERE extname = 'amcheck'", {}, &rows);
  if (!st.ok()) return st;
  // Without amcheck the check cannot run. This is reported through notChecked, not as a problem or
  // a failure.
  if (rows.empty()) {
    *notChecked = "the database has no amcheck extension (CREATE EXTENSION amcheck)";
    return kx::Status::OK();
  }
  const std::u16string name(tableName);
  // The four per-logbook tables, each named as prefix plus table name, are bound in order to the
  // four ? parameters below.
  const kxdb::Value tables[] = {
      std::u16string(kEntryTablePrefix) + name,
      std::u16string(kNotesTablePrefix) + name,
      std::u16string(kNoteHistoryTablePrefix) + name,
      std::u16string(kSealsTablePrefix) + name,
  };
  rows.clear();
  // to_regclass gives NULL for a table that does not exist, so that entry of the IN list matches
  // no index.
  st = db.Query(
      u"SELECT c.oid::regclass::text FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid "
      u"JOIN pg_am a ON a.oid = c.relam WHERE a.amname = 'btree' AND i.indrelid IN "
      u"(to_regclass(quote_ident(?)), to_regclass(quote_ident(?)), to_regclass(quote_ident(?)), "
      u"to_regclass(quote_ident(?)))",
      tables, &rows);
  if (!st.ok()) return st;
  for (const kxdb::Row& row : rows) {
    const auto* name = row.empty() ? nullptr : std::get_if<std::u16string>(&row[0]);
    if (!name) continue;
    std::vector<kxdb::Row> ignored;
    const kxdb::Value index = *name;
    // The second argument, true, also makes bt_index_check verify that every heap tuple has its
    // index entry.
    const kx::Status checked = db.Query(u"SELECT bt_index_check(to_regclass(?), true)",
                                        std::span<const kxdb::Value>(&index, 1), &ignored);
    if (!checked.ok()) {
      const std::vector<kx::ErrorRecord>& errors = checked.records();
      if (!errors.empty() && errors.front().sqlState == "42501") {
        // insufficient_privilege: this account may not run the check.
        *notChecked = "this account may not run amcheck's bt_index_check";
        return kx::Status::OK();
      }
      // Any other failure counts as one problem of that index, and the loop goes on with the
      // remaining indexes.
      problems->push_back("index " + kx::Utf16ToUtf8(*name) + ": " + ErrorText(checked));
    }
  }
  return kx::Status::OK();
}

}  // namespace

kx::Status CheckStoreIntegrity(kxdb::Connection& db, std::u16string_view tableName,
                               std::vector<std::string>* problems, std::string* notChecked) {
  if (db.dialect().IsServer()) return CheckServerIndexes(db, tableName, problems, notChecked);
  std::vector<kxdb::Row> rows;
  const kx::Status st = db.Query(
      u"PRAGMA integrity_check(" + kx::Utf8ToUtf16(std::to_string(kMaxProblems)) + u")", {}, &rows);
  if (!st.ok()) return st;
  for (const kxdb::Row& row : rows) {
    const auto* text = row.empty() ? nullptr : std::get_if<std::u16string>(&row[0]);
    if (text && *text != u"ok") problems->push_back(kx::Utf16ToUtf8(*text));
  }
  return kx::Status::OK();
}

bool IndexRangeHidesEntries(const LogFileIndexEntry& indexed, const StoreStamp& now, DATE first,
                            DATE last, std::string* detail) {
  // A file written since its range was read is read again by the next
  // refresh: its range says nothing yet. An unknown end is read from the
  // file by every query.
  if (!indexed.stamp.known() || indexed.stamp != now) return false;
  // A zero on either side is an open or unknown end and never counts. Example: an indexed range
  // 100..200 with entries reaching 95..200 is early.
  const bool early = indexed.FirstTime != 0 && first != 0 && first < indexed.FirstTime;
  const bool late = indexed.LastTime != 0 && last != 0 && last > indexed.LastTime;
  if (!early && !late) return false;
  *detail = "the logbook index gives its entries the range " + DateText(indexed.FirstTime) +
            " to " + DateText(indexed.LastTime) + ", but they reach from " + DateText(first) +
            " to " + DateText(last) + ": queries of the time outside that range miss them";
  return true;
}

}  // namespace kxls
