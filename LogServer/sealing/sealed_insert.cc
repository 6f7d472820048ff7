// The sealed insert of an entry: the row and its seal in one transaction,
// in the cheapest form each engine allows (a file's row as bound with its
// key; a server's row and seal in one statement with an ID taken
// beforehand; else the row read back from the insert).
#include "sealing/seal_service.h"

#include <algorithm>
#include <span>
#include <string>
#include <vector>

#include "config/logbook_settings.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "seal/canonical_form.h"
#include "sealing/seals_table.h"
#include "store/store_errors.h"

namespace kxls {
namespace {

using seal::RecordKind;

void PrepareBoundRowSealing(LogbookSession& session) {
  session.insertClasses.clear();
  kxdb::Connection& db = *session.connection;
  std::vector<std::u16string> columns, types;
  if (FAILED(db.TableColumnTypes(session.entryTable, &columns, &types)) ||
      columns.size() != session.insertColumns.size() + 1) {
    return;
  }
  std::vector<int> classes;
  size_t idPosition = columns.size();
  for (size_t i = 0; i < columns.size(); ++i) {
    if (kx::EqualsIgnoreCase(columns[i], u"ID")) {
      idPosition = i;
    } else {
      classes.push_back(db.dialect().StorageClassOf(types[i]));
    }
  }
  if (idPosition == columns.size()) return;
  session.idPosition = idPosition;
  session.insertClasses = std::move(classes);
}

// On a server: one statement inserts the entry, with an ID taken from its
// sequence beforehand, and its seal row, so a sealed entry costs one round
// trip as an unsealed one does. Only where the session knows the stored row
// beforehand (StoredValue for every column), nothing on the server may
// change or divert an inserted row (no trigger, no rule on the entry table)
// and the role may take the table's keys from its sequence.
void PrepareOneTripSealing(LogbookSession& session, const std::u16string& sealsTable) {
  session.sealedOneTrip.reset();
  session.reserveIds.reset();
  session.reservedIds.clear();
  kxdb::Connection& db = *session.connection;
  const kxdb::Dialect& d = db.dialect();
  if (session.insertClasses.empty() || d.InsertHooksQuery().empty() || d.TakeKeysQuery().empty()) {
    return;
  }
  const std::u16string table = d.QuoteIdentifier(session.entryTable);
  const kxdb::Value names[] = {table, table, table};
  std::vector<kxdb::Row> rows;
  if (FAILED(db.Query(d.InsertHooksQuery(), names, &rows)) || rows.size() != 1 || rows[0].empty() ||
      std::get_if<int64_t>(&rows[0][0]) == nullptr || std::get<int64_t>(rows[0][0]) != 0) {
    return;
  }
  std::u16string columns = d.QuoteIdentifier(u"ID"), markers = u"?";
  for (const std::u16string& c : session.insertColumns) {
    columns += u", " + d.QuoteIdentifier(c);
    markers += u", ?";
  }
  std::unique_ptr<kxdb::Statement> oneTrip, take;
  if (FAILED(db.Prepare(
          u"WITH e AS (INSERT INTO " + table + u" (" + columns + u") " +
              std::u16string(d.ExplicitKeyClause()) + u" VALUES (" + markers + u") RETURNING " +
              d.QuoteIdentifier(u"ID") + u") INSERT INTO " + d.QuoteIdentifier(sealsTable) + u" (" +
              d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"EntryID") + u", " +
              d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Seal") +
              u") SELECT ?::integer, " + d.QuoteIdentifier(u"ID") + u", ?::bigint, ?::bytea FROM e",
          &oneTrip)) ||
      FAILED(db.Prepare(d.TakeKeysQuery(), &take))) {
    return;
  }
  session.sealedOneTrip = std::move(oneTrip);
  session.reserveIds = std::move(take);
}

// The row the server will keep of the row bound (no ID), where it promises
// every value.
bool StoredRowOf(const LogbookSession& session, const kxdb::Row& row, kxdb::Row* stored) {
  if (session.insertClasses.size() != row.size()) return false;
  const kxdb::Dialect& d = session.connection->dialect();
  stored->resize(row.size());
  for (size_t i = 0; i < row.size(); ++i) {
    if (!d.StoredValue(session.insertClasses[i], row[i], &(*stored)[i])) return false;
  }
  return true;
}

// The next ID taken beforehand; takes a block from the sequence when none
// is left (one at a time for a session closed after each entry, whose
// unused IDs would be lost).
HRESULT TakeEntryId(LogbookSession& session, int64_t block, int64_t* id) {
  if (session.reservedIds.empty()) {
    const std::u16string table = session.connection->dialect().QuoteIdentifier(session.entryTable);
    const kxdb::Value params[] = {table, block};
    std::vector<kxdb::Row> rows;
    HRESULT hr = session.reserveIds->Query(params, &rows);
    if (FAILED(hr)) return hr;
    for (const kxdb::Row& r : rows) {
      if (!r.empty()) {
        if (const auto* v = std::get_if<int64_t>(&r[0])) session.reservedIds.push_back(*v);
      }
    }
    // Used from the back: the smallest last.
    std::sort(session.reservedIds.rbegin(), session.reservedIds.rend());
    if (session.reservedIds.empty()) return E_FAIL;
  }
  *id = session.reservedIds.back();
  session.reservedIds.pop_back();
  return S_OK;
}

bool StoresAsBound(const LogbookSession& session, const kxdb::Row& row) {
  if (session.insertClasses.size() != row.size() || !session.insert) return false;
  const kxdb::Dialect& d = session.connection->dialect();
  for (size_t i = 0; i < row.size(); ++i) {
    if (!d.ReadsBackAsBound(session.insertClasses[i], row[i])) return false;
  }
  return true;
}

}  // namespace

HRESULT SealService::InsertEntry(const kxdb::Row& row) {
  AssertLocked();
  LogbookSession* open = host_.Session();
  if (!open || !open->connection) return E_UNEXPECTED;
  LogbookSession& session = *open;
  if (row.size() != session.insertColumns.size()) return E_INVALIDARG;
  HRESULT hr = ChainForSession();
  if (hr != S_OK) return hr;
  // Where the chain stood before this entry, should its store turn out
  // damaged: the chain then goes on from there after the file is set aside.
  const seal::Seal sealBefore = state_->sealer->previous();
  const int64_t countBefore = state_->sealer->recordsInEpoch();
  kxdb::Connection& db = *session.connection;
  const kxdb::Dialect& d = db.dialect();
  const bool own = session.batchDepth == 0;
  if (!session.sealedInsert || !session.sealRowInsert || !session.sealBegin ||
      !session.sealCommit) {
    std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(session.entryTable) + u" (";
    std::u16string markers;
    for (size_t i = 0; i < session.insertColumns.size(); ++i) {
      sql += (i ? u", " : u"") + d.QuoteIdentifier(session.insertColumns[i]);
      markers += i ? u", ?" : u"?";
    }
    const std::u16string& table = state_->table;
    if (FAILED(hr = db.Prepare(sql + u") VALUES (" + markers + u") RETURNING *",
                               &session.sealedInsert)) ||
        FAILED(hr = db.Prepare(
                   u"INSERT INTO " + d.QuoteIdentifier(table) + u" (" + d.QuoteIdentifier(u"Kind") +
                       u", " + d.QuoteIdentifier(u"EntryID") + u", " + d.QuoteIdentifier(u"Epoch") +
                       u", " + d.QuoteIdentifier(u"Seal") + u") VALUES (?, ?, ?, ?)",
                   &session.sealRowInsert)) ||
        FAILED(hr = db.Prepare(d.IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE", &session.sealBegin)) ||
        FAILED(hr = db.Prepare(u"COMMIT", &session.sealCommit))) {
      DropSealStatements(session);
      ReportOnce("the sealed insert cannot be prepared");
      return hr;
    }
    session.sealLayout = LayoutOfColumns(session.insertColumns);
    PrepareBoundRowSealing(session);
    if (d.IsServer()) PrepareOneTripSealing(session, table);
  }
  // Alone: a transaction of its own. In a batch a refused entry must take
  // only itself and its seal with it: on a server under a savepoint (a
  // failed statement spoils the whole transaction there); in a file by
  // deleting the entry again, since a savepoint per entry would copy every
  // page it touches into SQLite's statement journal.
  const bool savepoint = !own && d.IsServer();
  // A server entry whose stored row is known goes in one statement, which
  // needs no transaction of its own; the IDs of the others come from the
  // sequence as the insert runs, above any taken beforehand, so those are
  // given up to keep the IDs in the order of the seals.
  kxdb::Row storedRow;
  const bool oneTrip =
      d.IsServer() && session.sealedOneTrip && StoredRowOf(session, row, &storedRow);
  if (d.IsServer() && !oneTrip) session.reservedIds.clear();
  const bool begun = own && !oneTrip;
  std::optional<int64_t> inserted;
  if (begun || savepoint) {
    hr = begun ? session.sealBegin->Execute({}) : db.Execute(u"SAVEPOINT kx_sealed");
    if (FAILED(hr)) return hr;
  }
  auto undo = [&](HRESULT failed) {
    const std::vector<kxdb::ErrorRecord> records = kxdb::ThreadErrorRecords();
    if (begun) {
      db.Execute(u"ROLLBACK");
    } else if (savepoint) {
      db.Execute(u"ROLLBACK TO SAVEPOINT kx_sealed");
      db.Execute(u"RELEASE SAVEPOINT kx_sealed");
    } else if (inserted) {
      const kxdb::Value id = *inserted;
      db.Execute(u"DELETE FROM " + d.QuoteIdentifier(session.entryTable) + u" WHERE " +
                     d.QuoteIdentifier(u"ID") + u" = ?",
                 std::span<const kxdb::Value>(&id, 1));
    }
    kxdb::ClearThreadErrors();
    for (const kxdb::ErrorRecord& r : records) kxdb::AddThreadError(r);
    // The chain in memory went one record further than the store: load it
    // again at the next entry, and prepare the statements again (a server
    // keeps a prepared statement on a table that was dropped). A damaged
    // file cannot tell where the chain ended in it: that is the chain as it
    // stood before this entry.
    if (kxdb::IsDamagedStoreError()) {
      if (std::optional<ChainHead> head = HeadOf()) {
        head->last = sealBefore;
        head->recordsInEpoch = countBefore;
        head_ = std::move(head);
      }
    }
    state_.reset();
    DropSealStatements(session);
    return failed;
  };
  const RecordKind entryKind = session.sealLayout == StoreLayout::kNames
                                   ? RecordKind::kEntryNames
                                   : RecordKind::kEntryIdentifiers;
  if (oneTrip) {
    int64_t id = 0;
    hr = TakeEntryId(session, settings().FastSave || !own ? 64 : 1, &id);
    if (FAILED(hr)) return undo(hr);
    std::string bytes;
    if (!seal::EntryFormOfBoundRow(session.sealLayout, storedRow, session.idPosition, id, &bytes)
             .ok()) {
      ReportOnce("an entry's stored row cannot be sealed");
      return undo(E_FAIL);
    }
    seal::Sealer& sealer = *state_->sealer;
    const uint64_t epoch = sealer.epoch();
    const seal::Seal s = sealer.SealRecord(bytes);
    std::vector<kxdb::Value> params;
    params.reserve(row.size() + 4);
    params.emplace_back(id);
    params.insert(params.end(), row.begin(), row.end());
    params.emplace_back(int64_t{static_cast<uint8_t>(entryKind)});
    params.emplace_back(static_cast<int64_t>(epoch));
    params.emplace_back(SealBlob(s));
    hr = session.sealedOneTrip->Execute(params);
    if (FAILED(hr)) return undo(hr);
    if (savepoint && FAILED(hr = db.Execute(u"RELEASE SAVEPOINT kx_sealed"))) return undo(hr);
    return S_OK;
  }
  // The row as stored: the row bound, with its key, where the engine
  // promises to keep every value as bound; else read back from the insert.
  std::string bytes;
  bool formed = false;
  if (!d.IsServer() && StoresAsBound(session, row)) {
    int64_t key = 0;
    hr = session.insert->ExecuteForRowKey(row, &key);
    if (FAILED(hr)) return undo(hr);
    inserted = key;
    formed =
        seal::EntryFormOfBoundRow(session.sealLayout, row, session.idPosition, key, &bytes).ok();
  } else {
    std::vector<kxdb::Row> stored;
    hr = session.sealedInsert->Query(row, &stored);
    if (FAILED(hr)) return undo(hr);
    if (stored.size() == 1 && !stored[0].empty()) {
      if (const auto* id = std::get_if<int64_t>(&stored[0][0])) inserted = *id;
      formed = seal::EntryForm(session.sealLayout, stored[0], &bytes).ok();
    }
  }
  if (!inserted || !formed) {
    ReportOnce("an entry's stored row cannot be sealed");
    return undo(E_FAIL);
  }
  seal::Sealer& sealer = *state_->sealer;
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.SealRecord(bytes);
  const kxdb::Value sealRow[] = {int64_t{static_cast<uint8_t>(entryKind)}, *inserted,
                                 static_cast<int64_t>(epoch), SealBlob(s)};
  hr = session.sealRowInsert->Execute(sealRow);
  if (FAILED(hr)) return undo(hr);
  if (begun || savepoint) {
    hr = begun ? session.sealCommit->Execute({}) : db.Execute(u"RELEASE SAVEPOINT kx_sealed");
    if (FAILED(hr)) return undo(hr);
  }
  return S_OK;
}

}  // namespace kxls
