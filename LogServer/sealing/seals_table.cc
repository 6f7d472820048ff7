/*
 * Reads and writes a logbook's Seals table through a connection, building every statement with the
 * connection's dialect quoting names. InsertSealRow appends one row. ReadLastSeal, ReadLastKinds
 * and ReadRemovalRecord read the newest rows by Position, and ReadRemovalRecord also rebuilds the
 * chain parts from the logbook start rows. ReadLogbookSeals buffers all seal rows in Position
 * order and then walks the entry table by ID. It merges the two sequences so that the callback
 * sees each record at its place in the chain.
 */
#include "sealing/seals_table.h"

#include <algorithm>
#include <cstring>
#include <span>
#include <utility>

#include "kx/utf.h"
#include "logbook/database_session.h"

namespace kxls {
namespace {

using seal::RecordKind;

// Copies the bytes into a Blob so they can be bound as a parameter.
kxdb::Blob BlobOf(std::string_view bytes) { return kxdb::Blob{std::string(bytes)}; }

// The parts of the chain a logbook holds, for its removal record: each
// begins at a logbook start and ends with the record before the next start
// (the last part with the table's last record, out->lastSeal). The first
// start also gives the record its name and first time (a chain's first
// logbook begins with the chain start, then its logbook start).
kx::Status ReadRemovedParts(kxdb::Connection& db, const std::u16string& table,
                            seal::LogbookRemovalRecord* out) {
  const kxdb::Dialect& d = db.dialect();
  const std::u16string from = u" FROM " + d.QuoteIdentifier(table);
  const std::u16string position = d.QuoteIdentifier(u"Position");
  std::vector<kxdb::Row> starts;
  // The logbook start kind goes into the SQL as its decimal number, not as a bound parameter, and
  // rows come back in chain order.
  kx::Status st =
      db.Query(u"SELECT " + position + u", " + d.QuoteIdentifier(u"Record") + from + u" WHERE " +
                   d.QuoteIdentifier(u"Kind") + u" = " +
                   kx::Utf8ToUtf16(std::to_string(static_cast<int>(RecordKind::kLogbookStart))) +
                   u" ORDER BY " + position,
               {}, &starts);
  if (!st.ok()) return st;
  std::vector<seal::RemovedPart>& parts = out->parts;
  parts.clear();
  for (size_t i = 0; i < starts.size(); ++i) {
    seal::LogbookStartRecord start;
    // A Position that is not an integer, or a start record that will not parse, fails the whole
    // read rather than skipping that part.
    const auto* at = std::get_if<int64_t>(&starts[i][0]);
    if (!at || !seal::ParseLogbookStart(kxdb::BytesOf(starts[i][1]), &start)) {
      return kx::Status::IoError("a logbook start record cannot be read");
    }
    if (i == 0) {
      out->name = start.name;
      out->firstTime = start.time;
    }
    seal::RemovedPart part;
    if (start.previousLastSeal) part.previousSeal = *start.previousLastSeal;
    // The previous part's last seal is the seal of the row just below this start. For example,
    // with starts at Positions 1 and 7, the query picks the highest Position under 7, say 6, and
    // row 6's seal closes parts[0].
    if (i > 0) {  // the part before this one ends just before it
      std::vector<kxdb::Row> r;
      const kxdb::Value before = *at;
      st = db.Query(u"SELECT " + d.QuoteIdentifier(u"Seal") + from + u" WHERE " + position +
                        u" < ? ORDER BY " + position + u" DESC LIMIT 1",
                    std::span<const kxdb::Value>(&before, 1), &r);
      if (!st.ok()) return st;
      // No row gives an empty string, which the size check rejects like a malformed seal.
      const std::string seal = r.empty() ? std::string() : kxdb::BytesOf(r[0][0]);
      if (seal.size() != seal::kKeyBytes) return kx::Status::IoError("a seal cannot be read");
      std::memcpy(parts.back().lastSeal.data(), seal.data(), seal::kKeyBytes);
    }
    parts.push_back(part);
  }
  // Relies on the caller setting out->lastSeal first; ReadRemovalRecord reads it before calling.
  if (!parts.empty()) parts.back().lastSeal = out->lastSeal;
  return kx::Status::OK();
}

}  // namespace

kxdb::Blob SealBlob(const seal::Seal& s) {
  return kxdb::Blob{std::string(reinterpret_cast<const char*>(s.data()), s.size())};
}

kx::Status InsertSealRow(kxdb::Connection& db, const std::u16string& table, RecordKind kind,
                         std::optional<int64_t> entryId, uint64_t epoch, const std::string* record,
                         const seal::Seal& s) {
  const kxdb::Dialect& d = db.dialect();
  // The values follow the column order of the statement below; a missing entryId or record binds
  // NULL, and the kind is stored as the integer of its byte value.
  const kxdb::Value params[] = {
      int64_t{static_cast<uint8_t>(kind)},
      entryId ? kxdb::Value{*entryId} : kxdb::Value{},
      static_cast<int64_t>(epoch),
      record ? kxdb::Value{BlobOf(*record)} : kxdb::Value{},
      SealBlob(s),
  };
  const std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(table) + u" (" +
                             d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"EntryID") +
                             u", " + d.QuoteIdentifier(u"Epoch") + u", " +
                             d.QuoteIdentifier(u"Record") + u", " + d.QuoteIdentifier(u"Seal") +
                             u") VALUES (?, ?, ?, ?, ?)";
  return db.Execute(sql, params);
}

kx::Status ReadLastSeal(kxdb::Connection& db, const std::u16string& table, LastSeal* out) {
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  kx::Status st =
      db.Query(u"SELECT " + d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"Epoch") +
                   u", " + d.QuoteIdentifier(u"Seal") + u" FROM " + d.QuoteIdentifier(table) +
                   u" ORDER BY " + d.QuoteIdentifier(u"Position") + u" DESC LIMIT 1",
               {}, &rows);
  if (!st.ok()) return st;
  *out = {};
  if (rows.empty()) return kx::Status::OK();
  const auto* kind = std::get_if<int64_t>(&rows[0][0]);
  const auto* epoch = std::get_if<int64_t>(&rows[0][1]);
  const std::string bytes = kxdb::BytesOf(rows[0][2]);
  // A row with a non-integer Kind or Epoch, or a seal of the wrong length, is reported as
  // unreadable.
  if (!kind || !epoch || bytes.size() != seal::kKeyBytes) {
    return kx::Status::IoError("the last seal cannot be read");
  }
  out->found = true;
  out->kind = static_cast<RecordKind>(*kind);
  out->epoch = static_cast<uint64_t>(*epoch);
  std::copy(bytes.begin(), bytes.end(), out->seal.begin());
  return kx::Status::OK();
}

kx::Status ReadLastKinds(kxdb::Connection& db, const std::u16string& table, int count,
                         std::vector<RecordKind>* out) {
  out->clear();
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  kx::Status st =
      db.Query(u"SELECT " + d.QuoteIdentifier(u"Kind") + u" FROM " + d.QuoteIdentifier(table) +
                   u" ORDER BY " + d.QuoteIdentifier(u"Position") + u" DESC LIMIT " +
                   kx::Utf8ToUtf16(std::to_string(count)),
               {}, &rows);
  if (!st.ok()) return st;
  for (const kxdb::Row& r : rows) {
    const int64_t* k = r.empty() ? nullptr : std::get_if<int64_t>(&r[0]);
    // A Kind that is not an integer becomes the default RecordKind rather than failing.
    out->push_back(k ? static_cast<RecordKind>(*k) : RecordKind{});
  }
  return kx::Status::OK();
}

kx::Status ReadRemovalRecord(kxdb::Connection& db, const std::u16string& table,
                             std::u16string fallbackName, seal::LogbookRemovalRecord* out) {
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  kx::Status st = db.Query(u"SELECT COUNT(*) FROM " + d.QuoteIdentifier(table), {}, &rows);
  if (!st.ok()) return st;
  if (rows.empty() || !std::get_if<int64_t>(&rows[0][0])) {
    return kx::Status::IoError("the seals cannot be counted");
  }
  out->records = std::get<int64_t>(rows[0][0]);
  // The first logbook start's name, if any, replaces this fallback in ReadRemovedParts.
  out->name = std::move(fallbackName);
  LastSeal last;
  // Must come before ReadRemovedParts, which ends the last part with this seal.
  if (st = ReadLastSeal(db, table, &last); !st.ok()) return st;
  out->lastSeal = last.seal;
  if (st = ReadRemovedParts(db, table, out); !st.ok()) return st;
  // Its last record of the chain's own gives the last time.
  rows.clear();
  // The newest row that carries its own record bytes. Only an epoch end record supplies lastTime;
  // otherwise firstTime is used, which keeps its prior value when no start was found.
  st = db.Query(u"SELECT " + d.QuoteIdentifier(u"Record") + u" FROM " + d.QuoteIdentifier(table) +
                    u" WHERE " + d.QuoteIdentifier(u"Record") + u" IS NOT NULL ORDER BY " +
                    d.QuoteIdentifier(u"Position") + u" DESC LIMIT 1",
                {}, &rows);
  if (!st.ok()) return st;
  seal::EpochEndRecord endRecord;
  out->lastTime = !rows.empty() && seal::ParseEpochEnd(kxdb::BytesOf(rows[0][0]), &endRecord)
                      ? endRecord.time
                      : out->firstTime;
  return kx::Status::OK();
}

kx::Status ReadLogbookSeals(kxdb::Connection& db, std::u16string_view tableName,
                            const std::function<void(const StoredSeal&)>& each) {
  const kxdb::Dialect& d = db.dialect();
  const bool isServer = d.IsServer();
  const std::u16string table = SealsTableName(isServer, tableName);
  bool exists = false;
  kx::Status st = db.TableExists(table, &exists);
  if (!st.ok()) return st;
  if (!exists) return kx::Status::NoSuchTable("the logbook has no Seals table");
  // Every seal row is held in memory, because the entry rows are read afterwards by a second
  // query.
  std::vector<StoredSeal> seals;
  st = db.QueryEach(
      u"SELECT " + d.QuoteIdentifier(u"Position") + u", " + d.QuoteIdentifier(u"Kind") + u", " +
          d.QuoteIdentifier(u"EntryID") + u", " + d.QuoteIdentifier(u"Epoch") + u", " +
          d.QuoteIdentifier(u"Record") + u", " + d.QuoteIdentifier(u"Seal") + u" FROM " +
          d.QuoteIdentifier(table) + u" ORDER BY " + d.QuoteIdentifier(u"Position"),
      {}, [&](const kxdb::Row& r) {
        StoredSeal s;
        // A column of an unexpected type keeps its default, and a seal whose length is not
        // kKeyBytes stays all zero.
        if (auto* v = std::get_if<int64_t>(&r[0])) s.position = *v;
        if (auto* v = std::get_if<int64_t>(&r[1])) s.kind = static_cast<RecordKind>(*v);
        if (auto* v = std::get_if<int64_t>(&r[2])) s.entryId = *v;
        if (auto* v = std::get_if<int64_t>(&r[3])) s.epoch = *v;
        s.record = kxdb::BytesOf(r[4]);
        if (const std::string bytes = kxdb::BytesOf(r[5]); bytes.size() == seal::kKeyBytes) {
          std::copy(bytes.begin(), bytes.end(), s.seal.begin());
        }
        seals.push_back(std::move(s));
        return true;
      });
  if (!st.ok()) return st;

  // The entries in the order of their IDs, which is the order they were
  // sealed in: each goes to the verifier at its seal's place. An entry
  // without a seal goes at its place with no seal, and fails there.
  const std::u16string entryTable = isServer ? EntryTableName(tableName) : u"Logbook";
  std::vector<std::u16string> columns;
  st = db.TableColumns(entryTable, &columns);
  if (!st.ok()) return st;
  // The layout picks both the entry record kind and the canonical form made from each row.
  const StoreLayout layout = LayoutOfColumns(columns);
  size_t next = 0;
  // Emits the buffered seal rows that come before entry id, in order. Chain records pass through
  // as they are. An entry seal whose ID is below id has no entry row, so it is marked
  // entryMissing. For example, with seals for entries 3 and 5 and only row 5 present, flushUpTo(5)
  // emits seal 3 as missing and stops at 5.
  auto flushUpTo = [&](std::optional<int64_t> id) {
    // Every seal row before the entry of that ID (or all of them).
    while (next < seals.size()) {
      StoredSeal& s = seals[next];
      const bool entry = s.entryId.has_value();
      if (entry && id && *s.entryId >= *id) break;
      if (entry) s.entryMissing = true;
      each(s);
      ++next;
    }
  };
  st = db.QueryEach(
      u"SELECT * FROM " + d.QuoteIdentifier(entryTable) + u" ORDER BY " + d.QuoteIdentifier(u"ID"),
      {}, [&](const kxdb::Row& r) {
        // The ID is taken from the first column of SELECT *; a row whose first column is not an
        // integer is skipped.
        const auto* id = std::get_if<int64_t>(&r[0]);
        if (!id) return true;
        flushUpTo(*id);
        // An entry without a matching seal row keeps a zero seal and position, so the verifier
        // fails it at this place.
        StoredSeal s;
        s.kind =
            layout == StoreLayout::kNames ? RecordKind::kEntryNames : RecordKind::kEntryIdentifiers;
        s.entryId = *id;
        // A matching seal row is consumed, and its position, epoch and seal are carried into what
        // is emitted.
        if (next < seals.size() && seals[next].entryId == *id) {
          s = seals[next++];
        }
        // The canonical bytes come from the entry row as stored, replacing any record bytes taken
        // from the seal row.
        seal::EntryForm(layout, r, &s.record);
        each(s);
        return true;
      });
  if (!st.ok()) return st;
  // Seal rows left after the last entry are flushed, and any entry seals among them are marked
  // missing.
  flushUpTo(std::nullopt);
  return kx::Status::OK();
}

StoreLayout LayoutOfColumns(const std::vector<std::u16string>& columns) {
  // The column match ignores case, so "eventid" also selects the name layout.
  for (const std::u16string& c : columns) {
    if (kx::EqualsIgnoreCase(c, u"EventID")) return StoreLayout::kNames;
  }
  return StoreLayout::kIdentifiers;
}

std::u16string SealsTableName(bool server, std::u16string_view tableName) {
  // A file always uses the one fixed table name and ignores tableName.
  return server ? std::u16string(kSealsTablePrefix) + std::u16string(tableName)
                : std::u16string(kSealsFileTable);
}

// Position numbers itself: an identity column on the server and an INTEGER PRIMARY KEY in a file.
// Because of IF NOT EXISTS, running this on an existing table changes nothing.
std::u16string CreateSealsTableStatement(const kxdb::Dialect& d, std::u16string_view table) {
  const bool server = d.IsServer();
  return u"CREATE TABLE IF NOT EXISTS " + d.QuoteIdentifier(table) + u" (" +
         d.QuoteIdentifier(u"Position") +
         (server ? u" bigint GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY, "
                 : u" INTEGER PRIMARY KEY, ") +
         d.QuoteIdentifier(u"Kind") + (server ? u" integer NOT NULL, " : u" INTEGER NOT NULL, ") +
         d.QuoteIdentifier(u"EntryID") + (server ? u" integer, " : u" INTEGER, ") +
         d.QuoteIdentifier(u"Epoch") + (server ? u" bigint NOT NULL, " : u" INTEGER NOT NULL, ") +
         d.QuoteIdentifier(u"Record") + (server ? u" bytea, " : u" BLOB, ") +
         d.QuoteIdentifier(u"Seal") + (server ? u" bytea NOT NULL)" : u" BLOB NOT NULL)");
}

}  // namespace kxls
