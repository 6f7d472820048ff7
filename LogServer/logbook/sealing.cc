#include "logbook/sealing.h"

#include <string>
#include <utility>
#include <vector>

#include "format/date_time.h"
#include "frame/server_object.h"
#include "catalogue/catalogue_store.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "logbook/schema.h"
#include "logbook/store_errors.h"
#include "runtime/reporting.h"
#include "seal/canonical_form.h"
#include "seal/key_file.h"

namespace kxls {
namespace {

using seal::RecordKind;

std::u16string Hex(std::span<const uint8_t> bytes) {
  static constexpr char16_t kDigits[] = u"0123456789abcdef";
  std::u16string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool FromHex(std::u16string_view hex, std::string* out) {
  if (hex.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi << 4 | lo));
  }
  return true;
}

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A blob literal: the statements that write seals are few per entry and
// carry only hex digits, so no engine needs a blob parameter type.
std::u16string BlobLiteral(const kxdb::Dialect& d, std::span<const uint8_t> bytes) {
  return d.IsServer() ? u"decode('" + Hex(bytes) + u"', 'hex')" : u"X'" + Hex(bytes) + u"'";
}

// The blob column as hex text, as both engines read it back.
std::u16string HexColumn(const kxdb::Dialect& d, std::u16string_view column) {
  const std::u16string c = d.QuoteIdentifier(column);
  return d.IsServer() ? u"encode(" + c + u", 'hex')" : u"hex(" + c + u")";
}

std::u16string SessionStoreKey(const LogbookSession& session) {
  return session.databaseName + u"|" + session.tableName;
}

// The logbook's name as clients see it: the server table's name, or the
// file's name without directory and ".KXL".
std::u16string SessionLogbookName(const LogbookSession& session) {
  if (session.connection->dialect().IsServer()) return session.tableName;
  std::u16string_view path = session.databaseName;
  if (size_t slash = path.rfind(u'/'); slash != std::u16string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.size() >= 4 && kx::EqualsIgnoreCase(path.substr(path.size() - 4), u".KXL")) {
    path.remove_suffix(4);
  }
  return std::u16string(path);
}

DATE NowUtc() { return kxfmt::GetNowAsDate(/*utc=*/true); }

HRESULT InsertSealRow(kxdb::Connection& db, const std::u16string& table, RecordKind kind,
                      std::optional<int64_t> entryId, uint64_t epoch,
                      const std::string* record, const seal::Seal& s) {
  const kxdb::Dialect& d = db.dialect();
  const kxdb::Value params[] = {
      int64_t{static_cast<uint8_t>(kind)},
      entryId ? kxdb::Value{*entryId} : kxdb::Value{},
      static_cast<int64_t>(epoch),
  };
  const std::u16string sql =
      u"INSERT INTO " + d.QuoteIdentifier(table) + u" (" + d.QuoteIdentifier(u"Kind") + u", " +
      d.QuoteIdentifier(u"EntryID") + u", " + d.QuoteIdentifier(u"Epoch") + u", " +
      d.QuoteIdentifier(u"Record") + u", " + d.QuoteIdentifier(u"Seal") + u") VALUES (?, ?, ?, " +
      (record ? BlobLiteral(d, AsBytes(*record)) : u"NULL") + u", " + BlobLiteral(d, s) + u")";
  return db.Execute(sql, params);
}

// The last row of a Seals table.
struct LastSeal {
  bool found = false;
  RecordKind kind{};
  uint64_t epoch = 0;
  seal::Seal seal{};
};

HRESULT ReadLastSeal(kxdb::Connection& db, const std::u16string& table, LastSeal* out) {
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  HRESULT hr = db.Query(u"SELECT " + d.QuoteIdentifier(u"Kind") + u", " +
                            d.QuoteIdentifier(u"Epoch") + u", " + HexColumn(d, u"Seal") +
                            u" FROM " + d.QuoteIdentifier(table) + u" ORDER BY " +
                            d.QuoteIdentifier(u"Position") + u" DESC LIMIT 1",
                        {}, &rows);
  if (FAILED(hr)) return hr;
  *out = {};
  if (rows.empty()) return S_OK;
  const auto* kind = std::get_if<int64_t>(&rows[0][0]);
  const auto* epoch = std::get_if<int64_t>(&rows[0][1]);
  const auto* hex = std::get_if<std::u16string>(&rows[0][2]);
  std::string bytes;
  if (!kind || !epoch || !hex || !FromHex(*hex, &bytes) || bytes.size() != seal::kKeyBytes) {
    return E_FAIL;
  }
  out->found = true;
  out->kind = static_cast<RecordKind>(*kind);
  out->epoch = static_cast<uint64_t>(*epoch);
  std::copy(bytes.begin(), bytes.end(), out->seal.begin());
  return S_OK;
}

// The chain's end is now in the session's logbook.
void Adopt(CKXEInterface& server, SealState& state) {
  LogbookSession& session = *server.session;
  state.storeKey = SessionStoreKey(session);
  state.logbookName = SessionLogbookName(session);
  state.params = LogbookStoreParams(server);
  state.params.databaseName = session.databaseName;
  state.table = SealsTableName(session.connection->dialect().IsServer(), session.tableName);
}

void ReportOnce(CKXEInterface& server, const std::string& what) {
  if (server.sealErrorReported == what) return;
  server.sealErrorReported = what;
  ReportText(1, "sealing: %s", what.c_str());
}

// Makes server.sealState hold the chain whose end is in the session's
// logbook; seals the logbook's start when its Seals table is empty.
HRESULT LoadChain(CKXEInterface& server) {
  LogbookSession& session = *server.session;
  kxdb::Connection& db = *session.connection;
  const std::u16string storeKey = SessionStoreKey(session);
  std::shared_ptr<SealState>& state = server.sealState;
  if (state && state->sealer && state->storeKey == storeKey) return S_OK;

  const bool isServer = db.dialect().IsServer();
  const std::u16string table = SealsTableName(isServer, session.tableName);
  HRESULT hr = db.Execute(CreateSealsTableStatement(db.dialect(), table));
  if (FAILED(hr)) {
    ReportOnce(server, "the Seals table cannot be created");
    return hr;
  }
  LastSeal last;
  hr = ReadLastSeal(db, table, &last);
  if (FAILED(hr)) {
    ReportOnce(server, "the Seals table cannot be read");
    return hr;
  }
  const std::string keyPath = kx::Utf16ToUtf8(server.settings.SealKeyFile);
  uint64_t epoch = 0;
  seal::SecretKey key;
  if (kx::Status st = seal::ReadSealingKeyFile(keyPath, &epoch, &key); !st.ok()) {
    ReportOnce(server, "the sealing key file " + keyPath + " cannot be read: " + st.ToString());
    return E_FAIL;
  }
  const std::u16string name = SessionLogbookName(session);

  if (last.found) {
    int64_t inEpoch = 0;
    if (last.kind == RecordKind::kEpochEnd && last.epoch == epoch) {
      // The epoch's end was committed but the key file not replaced (a crash
      // between the two): evolve once.
      seal::EvolveKey(&key, epoch + 1);
      ++epoch;
      if (kx::Status st = seal::WriteSealingKeyFile(keyPath, epoch, key); !st.ok()) {
        ReportOnce(server, "the sealing key file cannot be written: " + st.ToString());
        return E_FAIL;
      }
    } else if (last.kind == RecordKind::kEpochEnd && last.epoch + 1 == epoch) {
      // A new epoch, no record in it yet.
    } else if (last.kind != RecordKind::kEpochEnd && last.epoch == epoch) {
      std::vector<kxdb::Row> rows;
      const kxdb::Value e = static_cast<int64_t>(epoch);
      const kxdb::Dialect& d = db.dialect();
      hr = db.Query(u"SELECT COUNT(*) FROM " + d.QuoteIdentifier(table) + u" WHERE " +
                        d.QuoteIdentifier(u"Epoch") + u" = ?",
                    std::span<const kxdb::Value>(&e, 1), &rows);
      if (FAILED(hr) || rows.empty() || !std::get_if<int64_t>(&rows[0][0])) return E_FAIL;
      inEpoch = std::get<int64_t>(rows[0][0]);
    } else {
      ReportOnce(server, "the sealing key file's epoch " + std::to_string(epoch) +
                             " does not continue the chain in " + kx::Utf16ToUtf8(name) +
                             " (epoch " + std::to_string(last.epoch) + ")");
      return E_FAIL;
    }
    auto fresh = std::make_shared<SealState>();
    fresh->sealer.emplace(std::move(key), epoch, last.seal, inEpoch);
    Adopt(server, *fresh);
    state = std::move(fresh);
    return S_OK;
  }

  // A logbook without seals: it begins here. Its start and what comes
  // before it commit together, so a logbook never holds half a beginning.
  const bool own = session.batchDepth == 0;
  if (own && FAILED(db.Execute(isServer ? u"BEGIN" : u"BEGIN IMMEDIATE"))) return E_FAIL;
  auto fail = [&](const std::string& what) {
    if (own) db.Execute(u"ROLLBACK");
    ReportOnce(server, what);
    return E_FAIL;
  };
  auto fresh = std::make_shared<SealState>();
  std::optional<std::u16string> previousName;
  const DATE now = NowUtc();
  std::string record;
  if (state && state->sealer) {
    // A page-out: the previous logbook's epoch ends there, committed before
    // the key file moves on to the next epoch's key.
    seal::Sealer& old = *state->sealer;
    seal::Sealer next(seal::SecretKey(old.epochKey().bytes()), old.epoch(), old.previous(),
                      old.recordsInEpoch());
    const uint64_t endedEpoch = next.epoch();
    const seal::Seal s = next.EndEpoch(now, seal::EpochEndReason::kPageOut, &record);
    std::unique_ptr<kxdb::Connection> other;
    kxdb::Connection* target = &db;
    if (state->params.databaseName != session.databaseName) {
      if (FAILED(kxdb::OpenStore(state->params, false, &other))) {
        return fail("the epoch cannot be ended in " + kx::Utf16ToUtf8(state->logbookName));
      }
      target = other.get();
    }
    if (FAILED(InsertSealRow(*target, state->table, RecordKind::kEpochEnd, std::nullopt,
                             endedEpoch, &record, s))) {
      return fail("the epoch cannot be ended in " + kx::Utf16ToUtf8(state->logbookName));
    }
    other.reset();
    if (kx::Status st = seal::WriteSealingKeyFile(keyPath, next.epoch(), next.epochKey());
        !st.ok()) {
      // The epoch's end is stored: the next start evolves the key itself.
      ReportOnce(server, "the sealing key file cannot be written: " + st.ToString());
    }
    previousName = state->logbookName;
    fresh->sealer.emplace(std::move(next));
    state.reset();
  } else if (epoch == 0) {
    fresh->sealer.emplace(std::move(key), 0, seal::Seal{}, 0);
    const seal::Seal s = fresh->sealer->StartChain(now, &record);
    if (FAILED(InsertSealRow(db, table, RecordKind::kChainStart, std::nullopt, 0, &record, s))) {
      return fail("the chain's start cannot be stored");
    }
  } else {
    return fail("the chain's previous logbook is not known: " + kx::Utf16ToUtf8(name) +
                " cannot start a logbook of epoch " + std::to_string(epoch));
  }
  const uint64_t startEpoch = fresh->sealer->epoch();
  const seal::Seal s = fresh->sealer->StartLogbook(name, previousName, now, &record);
  if (FAILED(InsertSealRow(db, table, RecordKind::kLogbookStart, std::nullopt, startEpoch,
                           &record, s))) {
    return fail("the start of " + kx::Utf16ToUtf8(name) + " cannot be stored");
  }
  if (own && FAILED(db.Execute(u"COMMIT"))) return fail("the logbook's start cannot be committed");
  Adopt(server, *fresh);
  state = std::move(fresh);
  return S_OK;
}

}  // namespace

HRESULT InsertSealedEntry(CKXEInterface& server, const kxdb::Row& row) {
  if (!server.session || !server.session->connection) return E_UNEXPECTED;
  LogbookSession& session = *server.session;
  if (row.size() != session.insertColumns.size()) return E_INVALIDARG;
  HRESULT hr = LoadChain(server);
  if (FAILED(hr)) return hr;
  kxdb::Connection& db = *session.connection;
  const kxdb::Dialect& d = db.dialect();
  if (session.sealedInsert.empty()) {
    std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(session.entryTable) + u" (";
    std::u16string markers;
    for (size_t i = 0; i < session.insertColumns.size(); ++i) {
      sql += (i ? u", " : u"") + d.QuoteIdentifier(session.insertColumns[i]);
      markers += i ? u", ?" : u"?";
    }
    session.sealedInsert = sql + u") VALUES (" + markers + u") RETURNING *";
  }
  // Alone: a transaction of its own. In a batch: a savepoint, so that a
  // refused entry takes only itself and its seal with it.
  const bool own = session.batchDepth == 0;
  hr = db.Execute(own ? (d.IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE") : u"SAVEPOINT kx_sealed");
  if (FAILED(hr)) return hr;
  auto undo = [&](HRESULT failed) {
    const std::vector<kxdb::ErrorRecord> records = kxdb::ThreadErrorRecords();
    db.Execute(own ? u"ROLLBACK" : u"ROLLBACK TO SAVEPOINT kx_sealed");
    if (!own) db.Execute(u"RELEASE SAVEPOINT kx_sealed");
    kxdb::ClearThreadErrors();
    for (const kxdb::ErrorRecord& r : records) kxdb::AddThreadError(r);
    // The chain in memory went one record further than the store: load it
    // again at the next entry.
    server.sealState.reset();
    return failed;
  };
  std::vector<kxdb::Row> stored;
  hr = db.Query(session.sealedInsert, row, &stored);
  if (FAILED(hr)) return undo(hr);
  const bool names = [&] {
    for (const std::u16string& c : session.insertColumns) {
      if (kx::EqualsIgnoreCase(c, u"EventID")) return true;
    }
    return false;
  }();
  std::string bytes;
  const StoreLayout layout = names ? StoreLayout::kNames : StoreLayout::kIdentifiers;
  if (stored.size() != 1 || !seal::EntryForm(layout, stored[0], &bytes).ok() ||
      !std::get_if<int64_t>(&stored[0][0])) {
    ReportOnce(server, "an entry's stored row cannot be sealed");
    return undo(E_FAIL);
  }
  seal::Sealer& sealer = *server.sealState->sealer;
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.SealRecord(bytes);
  hr = InsertSealRow(db, server.sealState->table,
                     names ? RecordKind::kEntryNames : RecordKind::kEntryIdentifiers,
                     std::get<int64_t>(stored[0][0]), epoch, nullptr, s);
  if (FAILED(hr)) return undo(hr);
  hr = db.Execute(own ? u"COMMIT" : u"RELEASE SAVEPOINT kx_sealed");
  if (FAILED(hr)) return undo(hr);
  return S_OK;
}

void PrepareSealChain(CKXEInterface& server) {
  if (!server.settings.Seal || !server.session || !server.session->connection) return;
  LoadChain(server);
}

HRESULT ReadLogbookSeals(kxdb::Connection& db, std::u16string_view tableName,
                         const std::function<void(const StoredSeal&)>& each) {
  const kxdb::Dialect& d = db.dialect();
  const bool isServer = d.IsServer();
  const std::u16string table = SealsTableName(isServer, tableName);
  bool exists = false;
  HRESULT hr = db.TableExists(table, &exists);
  if (FAILED(hr)) return hr;
  if (!exists) return S_FALSE;
  std::vector<StoredSeal> seals;
  hr = db.QueryEach(u"SELECT " + d.QuoteIdentifier(u"Position") + u", " +
                        d.QuoteIdentifier(u"Kind") + u", " + d.QuoteIdentifier(u"EntryID") +
                        u", " + d.QuoteIdentifier(u"Epoch") + u", " + HexColumn(d, u"Record") +
                        u", " + HexColumn(d, u"Seal") + u" FROM " + d.QuoteIdentifier(table) +
                        u" ORDER BY " + d.QuoteIdentifier(u"Position"),
                    {}, [&](const kxdb::Row& r) {
                      StoredSeal s;
                      if (auto* v = std::get_if<int64_t>(&r[0])) s.position = *v;
                      if (auto* v = std::get_if<int64_t>(&r[1])) s.kind = static_cast<RecordKind>(*v);
                      if (auto* v = std::get_if<int64_t>(&r[2])) s.entryId = *v;
                      if (auto* v = std::get_if<int64_t>(&r[3])) s.epoch = *v;
                      if (auto* v = std::get_if<std::u16string>(&r[4])) FromHex(*v, &s.record);
                      std::string bytes;
                      if (auto* v = std::get_if<std::u16string>(&r[5]);
                          v && FromHex(*v, &bytes) && bytes.size() == seal::kKeyBytes) {
                        std::copy(bytes.begin(), bytes.end(), s.seal.begin());
                      }
                      seals.push_back(std::move(s));
                      return true;
                    });
  if (FAILED(hr)) return hr;

  // The entries in the order of their IDs, which is the order they were
  // sealed in: each goes to the verifier at its seal's place. An entry
  // without a seal goes at its place with no seal, and fails there.
  const std::u16string entryTable = isServer ? EntryTableName(tableName) : u"Logbook";
  std::vector<std::u16string> columns;
  hr = db.TableColumns(entryTable, &columns);
  if (FAILED(hr)) return hr;
  StoreLayout layout = StoreLayout::kIdentifiers;
  for (const std::u16string& c : columns) {
    if (kx::EqualsIgnoreCase(c, u"EventID")) layout = StoreLayout::kNames;
  }
  size_t next = 0;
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
  hr = db.QueryEach(u"SELECT * FROM " + d.QuoteIdentifier(entryTable) + u" ORDER BY " +
                        d.QuoteIdentifier(u"ID"),
                    {}, [&](const kxdb::Row& r) {
                      const auto* id = std::get_if<int64_t>(&r[0]);
                      if (!id) return true;
                      flushUpTo(*id);
                      StoredSeal s;
                      s.kind = layout == StoreLayout::kNames ? RecordKind::kEntryNames
                                                             : RecordKind::kEntryIdentifiers;
                      s.entryId = *id;
                      if (next < seals.size() && seals[next].entryId == *id) {
                        s = seals[next++];
                      }
                      seal::EntryForm(layout, r, &s.record);
                      each(s);
                      return true;
                    });
  if (FAILED(hr)) return hr;
  flushUpTo(std::nullopt);
  return S_OK;
}

std::u16string SealsTableName(bool server, std::u16string_view tableName) {
  return server ? std::u16string(kSealsTablePrefix) + std::u16string(tableName)
                : std::u16string(kSealsFileTable);
}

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
