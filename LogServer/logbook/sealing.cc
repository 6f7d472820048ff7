#include "logbook/sealing.h"
#include "logbook/seal_key_check.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "format/date_time.h"
#include "frame/server_object.h"
#include "catalogue/catalogue_store.h"
#include "kx/utf.h"
#include "history/file_index.h"
#include "history/server_listings.h"
#include "kx/env.h"
#include "logbook/damaged_logbook.h"
#include "logbook/database_session.h"
#include "logbook/epoch_timer.h"
#include "logbook/schema.h"
#include "logbook/store_errors.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "seal/canonical_form.h"
#include "seal/key_file.h"

namespace kxls {
namespace {

using seal::RecordKind;

kxdb::Blob BlobOf(std::string_view bytes) { return kxdb::Blob{std::string(bytes)}; }
kxdb::Blob BlobOf(const seal::Seal& s) {
  return kxdb::Blob{std::string(reinterpret_cast<const char*>(s.data()), s.size())};
}

std::u16string SessionStoreKey(const LogbookSession& session) {
  return session.databaseName + u"|" + session.tableName;
}

// SessionStoreKey(session) == key, without building it (asked at every entry).
bool IsSessionStoreKey(std::u16string_view key, const LogbookSession& session) {
  const std::u16string& db = session.databaseName;
  const std::u16string& table = session.tableName;
  return key.size() == db.size() + 1 + table.size() && key.substr(0, db.size()) == db &&
         key[db.size()] == u'|' && key.substr(db.size() + 1) == table;
}

// A logbook file's name as clients see it: without directory and ".KXL".
std::u16string LogbookNameOfPath(std::u16string_view path) {
  if (size_t slash = path.rfind(u'/'); slash != std::u16string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.size() >= 4 && kx::EqualsIgnoreCase(path.substr(path.size() - 4), u".KXL")) {
    path.remove_suffix(4);
  }
  return std::u16string(path);
}

// The logbook's name as clients see it: the server table's name, or the
// file's.
std::u16string SessionLogbookName(const LogbookSession& session) {
  if (session.connection->dialect().IsServer()) return session.tableName;
  return LogbookNameOfPath(session.databaseName);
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
      record ? kxdb::Value{BlobOf(*record)} : kxdb::Value{},
      BlobOf(s),
  };
  const std::u16string sql =
      u"INSERT INTO " + d.QuoteIdentifier(table) + u" (" + d.QuoteIdentifier(u"Kind") + u", " +
      d.QuoteIdentifier(u"EntryID") + u", " + d.QuoteIdentifier(u"Epoch") + u", " +
      d.QuoteIdentifier(u"Record") + u", " + d.QuoteIdentifier(u"Seal") +
      u") VALUES (?, ?, ?, ?, ?)";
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
                            d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Seal") +
                            u" FROM " + d.QuoteIdentifier(table) + u" ORDER BY " +
                            d.QuoteIdentifier(u"Position") + u" DESC LIMIT 1",
                        {}, &rows);
  if (FAILED(hr)) return hr;
  *out = {};
  if (rows.empty()) return S_OK;
  const auto* kind = std::get_if<int64_t>(&rows[0][0]);
  const auto* epoch = std::get_if<int64_t>(&rows[0][1]);
  const std::string bytes = kxdb::BytesOf(rows[0][2]);
  if (!kind || !epoch || bytes.size() != seal::kKeyBytes) return E_FAIL;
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

std::u16string StoreKeyOf(std::u16string_view databaseName, std::u16string_view tableName) {
  return std::u16string(databaseName) + u"|" + std::u16string(tableName);
}

// Where the chain ends: a logbook's store, its Seals table and last row.
struct ChainEnd {
  kxdb::StoreParams params;
  std::u16string storeKey;
  std::u16string logbookName;
  std::u16string table;
  LastSeal last;
};

// The chain's end is the sealed logbook whose last record has the highest
// epoch: a page-out ends the old logbook's epoch and begins the new one in
// the next, and a restart into a new logbook begins after the stop's epoch
// end. Every logbook of the project is looked at (the current one first,
// which wins a tie), so a restart finds the chain wherever it ended.
HRESULT FindChainEnd(CKXEInterface& server, std::optional<ChainEnd>* out) {
  out->reset();
  const LogbookSettings& s = server.settings;
  auto consider = [&](kxdb::Connection& db, const kxdb::StoreParams& params,
                      std::u16string_view tableName, std::u16string name) -> HRESULT {
    const std::u16string table = SealsTableName(db.dialect().IsServer(), tableName);
    bool exists = false;
    HRESULT hr = db.TableExists(table, &exists);
    if (FAILED(hr) || !exists) return hr;
    LastSeal last;
    hr = ReadLastSeal(db, table, &last);
    if (FAILED(hr) || !last.found) return hr;
    if (*out && (*out)->last.epoch >= last.epoch) return S_OK;
    *out = ChainEnd{params, StoreKeyOf(params.databaseName, tableName), std::move(name), table,
                    last};
    return S_OK;
  };
  kxdb::StoreParams params = LogbookStoreParams(server);
  LogbookSession* session = server.session ? server.session.get() : nullptr;
  if (s.UseSqlServer) {
    params.databaseName = s.SqlDatabaseName;
    std::unique_ptr<kxdb::Connection> own;
    kxdb::Connection* db = session ? session->connection.get() : nullptr;
    if (!db) {
      if (FAILED(kxdb::OpenStore(params, false, &own))) return E_FAIL;
      db = own.get();
    }
    std::vector<std::u16string> names;
    if (session) names.push_back(session->tableName);
    std::vector<ServerLogbook> listed;
    HRESULT hr = ListServerLogbooks(server, ListingOrder::kOldestFirst, &listed);
    if (FAILED(hr)) return hr;
    for (const ServerLogbook& l : listed) {
      if (!session || l.name != session->tableName) names.push_back(l.name);
    }
    for (const std::u16string& name : names) {
      if (FAILED(hr = consider(*db, params, name, name))) return hr;
    }
    return S_OK;
  }
  if (session) {
    params.databaseName = session->databaseName;
    HRESULT hr = consider(*session->connection, params, u"", SessionLogbookName(*session));
    if (FAILED(hr)) return hr;
  }
  for (const LogFileIndexEntry& e : server.fileIndex->Snapshot()) {
    if (session && e.Name == session->databaseName) continue;
    if (!kx::Env::Default()->FileExists(kx::Utf16ToUtf8(e.Name))) continue;  // gone meanwhile
    params.databaseName = e.Name;
    std::unique_ptr<kxdb::Connection> db;
    if (FAILED(kxdb::OpenStore(params, false, &db))) return E_FAIL;
    HRESULT hr = consider(*db, params, u"", LogbookNameOfPath(e.Name));
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

// Appends one of the chain's own records (epoch end, logbook removal) at
// the chain's end, committed on its own: through the session when the
// chain ends in the session's logbook and no batch is open, else on a
// connection of its own.
HRESULT AppendChainRecord(CKXEInterface& server, RecordKind kind, uint64_t epoch,
                          const std::string& record, const seal::Seal& s) {
  SealState& state = *server.sealState;
  LogbookSession* session = server.session ? server.session.get() : nullptr;
  if (session && session->connection && session->batchDepth == 0 &&
      SessionStoreKey(*session) == state.storeKey) {
    return InsertSealRow(*session->connection, state.table, kind, std::nullopt, epoch, &record, s);
  }
  std::unique_ptr<kxdb::Connection> db;
  HRESULT hr = kxdb::OpenStore(state.params, false, &db);
  if (FAILED(hr)) return hr;
  return InsertSealRow(*db, state.table, kind, std::nullopt, epoch, &record, s);
}

// Replaces the sealing key file by the key of `epoch`; reported once when
// it cannot be written.
// anchor: the seal the epoch follows (the key file's tie to its chain).
bool WriteKeyFile(CKXEInterface& server, uint64_t epoch, const seal::SecretKey& key,
                  const std::optional<seal::Seal>& anchor) {
  const std::string keyPath = kx::Utf16ToUtf8(server.settings.SealKeyFile);
  if (kx::Status st = seal::WriteSealingKeyFile(keyPath, epoch, key, anchor); !st.ok()) {
    ReportOnce(server, "the sealing key file cannot be written: " + st.ToString());
    return false;
  }
  return true;
}

bool EpochDue(const CKXEInterface& server) {
  const SealState& state = *server.sealState;
  return !state.storeKey.empty() &&
         std::chrono::steady_clock::now() - state.epochStarted >= server.sealEpochInterval;
}

// Ends the chain's open epoch at the chain's end: the epoch-end record is
// committed first, then the key file moves on to the next epoch's key. A
// crash between the two leaves a key file one epoch behind the chain, which
// the next load evolves. A record that cannot be stored drops the chain in
// memory (the key in the file is still the epoch's own).
HRESULT EndEpoch(CKXEInterface& server, seal::EpochEndReason reason) {
  SealState& state = *server.sealState;
  seal::Sealer& sealer = *state.sealer;
  const uint64_t ended = sealer.epoch();
  std::string record;
  const seal::Seal s = sealer.EndEpoch(NowUtc(), reason, &record);
  HRESULT hr = AppendChainRecord(server, RecordKind::kEpochEnd, ended, record, s);
  if (FAILED(hr)) {
    ReportOnce(server, "the epoch cannot be ended in " + kx::Utf16ToUtf8(state.logbookName));
    server.sealState.reset();
    return hr;
  }
  WriteKeyFile(server, sealer.epoch(), sealer.epochKey(), sealer.previous());
  state.epochStarted = std::chrono::steady_clock::now();
  // A trigger or rule added to a server's entry table while the session is
  // open is seen from the next epoch on: until it is known, the entries it
  // changes would be sealed as bound.
  if (server.session && server.session->connection && server.session->batchDepth == 0 &&
      server.session->connection->dialect().IsServer()) {
    DropSealStatements(*server.session);
  }
  return S_OK;
}

// Whether the chain's end says sealing is switched off: its off record
// and the stop seal after it are the last two records.
HRESULT ChainEndsPaused(CKXEInterface& server, bool* paused) {
  *paused = false;
  const SealState& state = *server.sealState;
  if (state.storeKey.empty() || state.sealer->recordsInEpoch() != 0) return S_OK;
  std::unique_ptr<kxdb::Connection> own;
  kxdb::Connection* db = nullptr;
  LogbookSession* session = server.session ? server.session.get() : nullptr;
  if (session && session->connection && SessionStoreKey(*session) == state.storeKey) {
    db = session->connection.get();
  } else {
    if (HRESULT hr = kxdb::OpenStore(state.params, false, &own); FAILED(hr)) return hr;
    db = own.get();
  }
  // A logbook whose file was set aside holds none of the chain under its
  // name any more (ContinueAfterSetAside goes on from there).
  bool exists = false;
  if (HRESULT hr = db->TableExists(state.table, &exists); FAILED(hr) || !exists) return hr;
  const kxdb::Dialect& d = db->dialect();
  std::vector<kxdb::Row> rows;
  HRESULT hr = db->Query(u"SELECT " + d.QuoteIdentifier(u"Kind") + u" FROM " +
                             d.QuoteIdentifier(state.table) + u" ORDER BY " +
                             d.QuoteIdentifier(u"Position") + u" DESC LIMIT 2",
                         {}, &rows);
  if (FAILED(hr)) return hr;
  auto kindAt = [&](size_t i) {
    const int64_t* k = i < rows.size() && !rows[i].empty() ? std::get_if<int64_t>(&rows[i][0])
                                                            : nullptr;
    return k ? static_cast<RecordKind>(*k) : RecordKind{};
  };
  *paused = kindAt(0) == RecordKind::kEpochEnd && kindAt(1) == RecordKind::kSealingOff;
  return S_OK;
}

// Seals a sealing-off or sealing-on record at the chain's end: now, the
// process's account, this machine.
HRESULT AppendSealingSwitch(CKXEInterface& server, RecordKind kind) {
  SealState& state = *server.sealState;
  seal::SealingSwitchRecord r;
  r.time = NowUtc();
  r.user = kx::Utf8ToUtf16(kx::Env::Default()->UserName());
  r.machine = server.settings.ComputerName;
  const std::string record = seal::SealingSwitchForm(kind, r);
  const uint64_t epoch = state.sealer->epoch();
  const seal::Seal s = state.sealer->SealRecord(record);
  HRESULT hr = AppendChainRecord(server, kind, epoch, record, s);
  if (FAILED(hr)) {
    ReportOnce(server, std::string("that sealing was switched ") +
                           (kind == RecordKind::kSealingOff ? "off" : "on") +
                           " cannot be sealed in " + kx::Utf16ToUtf8(state.logbookName));
    server.sealState.reset();
  }
  return hr;
}

// The turn on the chain: given up after this long without a sealed write,
// or after this long held (so that a process that writes without pause
// lets another one write too).
constexpr std::chrono::milliseconds kTurnIdle{20};
constexpr std::chrono::milliseconds kTurnLongest{1000};

void StartEpochTimer(CKXEInterface& server) {
  if (server.epochTimer) return;
  CKXEInterface* target = &server;
  // While the turn is held the task looks often, to give it up soon after
  // the writes end; else fifteen times an epoch interval, so an epoch ends
  // at most a fifteenth of the interval late. The lock is only tried: a
  // server that holds it is writing, and ends a due epoch itself.
  server.epochTimer = std::make_unique<EpochTimer>([target] {
    if (!LogbookLock().TryLock("EpochTimer")) return kTurnIdle / 2;
    const std::chrono::milliseconds looks = target->sealEpochInterval / 15;
    EndSealEpochIfDue(*target);
    SealTurn* turn = target->sealTurn.get();
    if (turn) turn->ReleaseIfDue(kTurnIdle, kTurnLongest);
    const bool held = turn && turn->held();
    LogbookLock().Unlock("EpochTimer");
    return held ? std::min(looks, kTurnIdle / 2) : looks;
  });
}

// Where the chain ends as this server holds it, for the turn's head.
std::optional<ChainHead> HeadOf(const CKXEInterface& server) {
  const SealState* state = server.sealState.get();
  if (!state || !state->sealer || state->storeKey.empty()) return std::nullopt;
  ChainHead head;
  head.epoch = state->sealer->epoch();
  head.recordsInEpoch = state->sealer->recordsInEpoch();
  head.last = state->sealer->previous();
  head.epochStarted = state->epochStarted;
  head.databaseName = state->params.databaseName;
  head.tableName =
      state->storeKey.substr(std::min(state->storeKey.size(), head.databaseName.size() + 1));
  head.logbookName = state->logbookName;
  return head;
}

// Each record is sealed over the one before it, so the processes of a
// project write the chain in turns. Takes this server's turn; when another
// writer moved the chain on since this one's last turn, the chain in
// memory is dropped and the next load takes it from the turn's head (or,
// when that is not known, from the stores).
HRESULT HoldTurn(CKXEInterface& server) {
  // The setting is compared as it is at every sealed write, so that a new
  // key file takes effect at once; converting it to a path every time cost
  // 2 % of a batch entry.
  if (!server.sealTurn || server.settings.SealKeyFile != server.sealTurnKeyFile) {
    const std::string path = kx::Utf16ToUtf8(server.settings.SealKeyFile) + ".lock";
    if (server.sealTurn && server.sealTurn->path() != path) {
      server.sealTurn->Forget(server.sealWriter);
      server.sealTurn.reset();
    }
    if (!server.sealTurn) {
      if (kx::Status st = SealTurn::Open(path, &server.sealTurn); !st.ok()) {
        ReportOnce(server, "the seal chain's lock " + path + " cannot be opened: " + st.ToString());
        return E_FAIL;
      }
    }
    server.sealTurnKeyFile = server.settings.SealKeyFile;
  }
  if (server.sealWriter == std::array<uint8_t, 16>{}) server.sealWriter = SealTurn::NewWriter();
  const bool wasHeld = server.sealTurn->held();
  CKXEInterface* target = &server;
  bool changed = false;
  std::optional<ChainHead> head;
  if (kx::Status st = server.sealTurn->Take(
          server.sealWriter, [target] { return HeadOf(*target); }, server.sealTurnWait, &changed,
          &head);
      !st.ok()) {
    ReportOnce(server, "the seal chain's turn cannot be taken: " + st.ToString() +
                           "; what was to be sealed is not stored");
    return E_FAIL;
  }
  if (changed) {
    server.sealState.reset();
    server.sealHead = std::move(head);
    // IDs taken beforehand lie below those the other writer took since:
    // the next entry takes new ones, so IDs keep the order of the chain.
    if (server.session) server.session->reservedIds.clear();
  }
  if (!wasHeld && server.epochTimer) server.epochTimer->Wake();
  return S_OK;
}

// Whether the key read from the key file belongs to the chain, by `check`
// (CheckKeyAgainstChainEnd or CheckAnchorAgainstHead). Proven once per key
// and process: the same key of the same epoch needs no second look. A key
// of another chain is reported; false then. One that nothing can tell
// about (an older file without anchor, a note at the chain's end) is taken.
template <typename Check>
bool KeyProven(CKXEInterface& server, uint64_t epoch, const seal::SecretKey& key, Check check) {
  const std::pair<uint64_t, seal::KeyBytes> id{epoch, seal::KeyCheckValue(key)};
  if (server.sealKeyProven == id) return true;
  KeyFit fit = KeyFit::kUnknown;
  if (FAILED(check(&fit))) return false;
  if (fit == KeyFit::kForeign) {
    ReportOnce(server, "the sealing key file " + kx::Utf16ToUtf8(server.settings.SealKeyFile) +
                           " does not belong to this project's seal chain (its key, or the "
                           "seal it says its epoch follows, does not fit the chain's end): "
                           "nothing is sealed with it, and entries are refused until the "
                           "chain's own key file is back");
    return false;
  }
  if (fit == KeyFit::kFits) server.sealKeyProven = id;
  return true;
}

// The chain's end from the turn's head: the key file gives the epoch's key
// (evolved when the file is behind), the head the rest. False when the
// head does not fit the key file; the stores are searched then.
bool LoadChainFromHead(CKXEInterface& server, const ChainHead& head) {
  // A head of the other engine's stores (the project switched engines) or
  // of a logbook file that is gone: the stores say where the chain is.
  const LogbookSettings& s = server.settings;
  if (s.UseSqlServer ? head.tableName.empty() || head.databaseName != s.SqlDatabaseName
                     : !head.tableName.empty() ||
                           !kx::Env::Default()->FileExists(kx::Utf16ToUtf8(head.databaseName))) {
    return false;
  }
  const std::string keyPath = kx::Utf16ToUtf8(server.settings.SealKeyFile);
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  // A key file behind or ahead of the head, or one that does not fit it:
  // the stores say where the chain is, and whether the key belongs to it.
  if (!seal::ReadSealingKeyFile(keyPath, &epoch, &key, &anchor).ok() || epoch != head.epoch ||
      !KeyProven(server, epoch, key, [&](KeyFit* fit) {
        if (head.recordsInEpoch == 0) {
          *fit = CheckAnchorAgainstHead(anchor, head.last);
          return S_OK;
        }
        kxdb::StoreParams params = LogbookStoreParams(server);
        params.databaseName = head.databaseName;
        std::unique_ptr<kxdb::Connection> db;
        HRESULT hr = kxdb::OpenStore(params, false, &db);
        if (SUCCEEDED(hr)) {
          hr = CheckKeyAgainstChainEnd(*db, head.tableName, epoch, key, anchor, head.last, fit);
        }
        return hr;
      })) {
    return false;
  }
  auto fresh = std::make_shared<SealState>();
  fresh->sealer.emplace(std::move(key), head.epoch, head.last, head.recordsInEpoch);
  fresh->storeKey = StoreKeyOf(head.databaseName, head.tableName);
  fresh->logbookName = head.logbookName;
  fresh->params = LogbookStoreParams(server);
  fresh->params.databaseName = head.databaseName;
  fresh->table = SealsTableName(server.settings.UseSqlServer, head.tableName);
  fresh->epochStarted = head.epochStarted.value_or(std::chrono::steady_clock::now());
  server.sealState = std::move(fresh);
  // Another writer's chain, whole at its turn's end: nothing to end here.
  server.sealChainResumed = true;
  StartEpochTimer(server);
  return true;
}

// A chain loaded with Seal on whose end says sealing was switched off goes
// on with the record that it is on again, before anything else is sealed.
HRESULT ResumeIfPaused(CKXEInterface& server) {
  if (!server.settings.Seal) return S_OK;
  bool paused = false;
  if (FAILED(ChainEndsPaused(server, &paused))) {
    ReportOnce(server, "the Seals table cannot be read");
    server.sealState.reset();
    return E_FAIL;
  }
  if (!paused) return S_OK;
  HRESULT hr = AppendSealingSwitch(server, RecordKind::kSealingOn);
  if (SUCCEEDED(hr)) {
    ReportText(1, "sealing: switched on again; the chain records it");
  }
  return hr;
}

// Makes server.sealState hold the chain's end: the logbook that holds it,
// the epoch's key (from the key file, evolved when the file is behind the
// chain) and the last seal. With no sealed logbook anywhere the chain is
// new: it begins in the logbook of the first sealed entry. The first load
// of a run ends the epoch a previous run left open (it ended without its
// stop seal).
HRESULT LoadChain(CKXEInterface& server) {
  std::shared_ptr<SealState>& state = server.sealState;
  if (state && state->unsealed) return S_FALSE;
  if (HRESULT hr = HoldTurn(server); FAILED(hr)) return hr;
  if (state && state->sealer) return S_OK;
  if (server.sealHead) {
    const ChainHead head = std::move(*server.sealHead);
    server.sealHead.reset();
    if (LoadChainFromHead(server, head)) return ResumeIfPaused(server);
  }
  std::optional<ChainEnd> end;
  if (FAILED(FindChainEnd(server, &end))) {
    ReportOnce(server, "the logbooks' seals cannot be read");
    return E_FAIL;
  }
  const std::string keyPath = kx::Utf16ToUtf8(server.settings.SealKeyFile);
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  if (kx::Status st = seal::ReadSealingKeyFile(keyPath, &epoch, &key, &anchor); !st.ok()) {
    ReportOnce(server, !kx::Env::Default()->FileExists(keyPath)
                           ? "the sealing key file " + keyPath +
                                             " is gone: nothing can be sealed, and entries are "
                                             "refused until it is back (a key file made anew "
                                             "cannot go on with this chain)"
                                       : "the sealing key file " + keyPath +
                                             " cannot be read: " + st.ToString());
    return E_FAIL;
  }
  auto fresh = std::make_shared<SealState>();
  if (!end) {
    if (epoch != 0) {
      // The chain is elsewhere (another engine's stores, logbooks removed by
      // hand): it cannot go on here, and refusing every entry would lose
      // them. They are stored unsealed; the verifier lists their logbooks
      // as not sealed.
      ReportOnce(server, "the sealing key file is at epoch " + std::to_string(epoch) +
                             " but no logbook of this store holds a sealed chain; entries are "
                             "stored unsealed until new keys are made for it");
      state = std::make_shared<SealState>();
      state->unsealed = true;  // until the next start: no search at every entry
      return S_FALSE;
    }
    fresh->sealer.emplace(std::move(key), 0, seal::Seal{}, 0);
  } else {
    const LastSeal& last = end->last;
    // The epoch the chain's next record belongs to.
    const uint64_t next = last.kind == RecordKind::kEpochEnd ? last.epoch + 1 : last.epoch;
    if (epoch > next) {
      ReportOnce(server, "the sealing key file's epoch " + std::to_string(epoch) +
                             " is ahead of the chain in " + kx::Utf16ToUtf8(end->logbookName) +
                             " (epoch " + std::to_string(next) + ")");
      return E_FAIL;
    }
    if (epoch + 1 < next) {
      // Only a crash between an epoch's end and the key file's replacement
      // leaves the file behind, by one epoch; further behind it is an old
      // copy or another chain's file, which nothing here could prove.
      ReportOnce(server, "the sealing key file " + keyPath +
                             " does not belong to this project's seal chain: it is at epoch " +
                             std::to_string(epoch) + ", the chain at epoch " +
                             std::to_string(next) +
                             " (an old copy, or another project's file); nothing is sealed with "
                             "it, and entries are refused until the chain's own key file is back");
      return E_FAIL;
    }
    {
      std::unique_ptr<kxdb::Connection> db;
      if (FAILED(kxdb::OpenStore(end->params, false, &db))) return E_FAIL;
      const std::u16string tableName =
          end->storeKey.substr(std::min(end->storeKey.size(), end->params.databaseName.size() + 1));
      if (!KeyProven(server, epoch, key, [&](KeyFit* fit) {
            HRESULT hr =
                CheckKeyAgainstChainEnd(*db, tableName, epoch, key, anchor, std::nullopt, fit);
            if (SUCCEEDED(hr) && *fit == KeyFit::kUnknown && epoch < next) {
              // One behind, with records of the next epoch at the end: the
              // key evolved must have sealed them.
              seal::SecretKey later(key.bytes());
              for (uint64_t e = epoch; e < next;) seal::EvolveKey(&later, ++e);
              hr = CheckKeyAgainstChainEnd(*db, tableName, next, later, std::nullopt,
                                           std::nullopt, fit);
            }
            return hr;
          })) {
        return E_FAIL;
      }
    }
    if (epoch < next) {
      // The epoch's end was committed but the key file not replaced.
      while (epoch < next) seal::EvolveKey(&key, ++epoch);
      const std::optional<seal::Seal> follows =
          last.kind == RecordKind::kEpochEnd ? std::optional<seal::Seal>(last.seal) : std::nullopt;
      if (!WriteKeyFile(server, epoch, key, follows)) return E_FAIL;
    }
    int64_t inEpoch = 0;
    if (last.kind != RecordKind::kEpochEnd) {
      std::unique_ptr<kxdb::Connection> db;
      std::vector<kxdb::Row> rows;
      const kxdb::Value e = static_cast<int64_t>(epoch);
      if (FAILED(kxdb::OpenStore(end->params, false, &db))) return E_FAIL;
      const kxdb::Dialect& d = db->dialect();
      if (FAILED(db->Query(u"SELECT COUNT(*) FROM " + d.QuoteIdentifier(end->table) + u" WHERE " +
                               d.QuoteIdentifier(u"Epoch") + u" = ?",
                           std::span<const kxdb::Value>(&e, 1), &rows)) ||
          rows.empty() || !std::get_if<int64_t>(&rows[0][0])) {
        ReportOnce(server, "the Seals table cannot be read");
        return E_FAIL;
      }
      inEpoch = std::get<int64_t>(rows[0][0]);
    }
    fresh->sealer.emplace(std::move(key), epoch, last.seal, inEpoch);
    fresh->storeKey = end->storeKey;
    fresh->logbookName = end->logbookName;
    fresh->params = end->params;
    fresh->table = end->table;
  }
  fresh->epochStarted = std::chrono::steady_clock::now();
  state = std::move(fresh);
  if (!server.sealChainResumed) {
    server.sealChainResumed = true;
    if (end && end->last.kind != RecordKind::kEpochEnd) {
      HRESULT hr = EndEpoch(server, seal::EpochEndReason::kTimer);
      if (FAILED(hr)) return hr;
    }
  }
  StartEpochTimer(server);
  return ResumeIfPaused(server);
}

// Begins the session's logbook in the chain: after the chain's end in
// another logbook, whose open epoch ends first (a page-out), or as the
// chain's first logbook. Its start and what comes before it in the same
// logbook commit together, so a logbook never holds half a beginning.
HRESULT BeginSessionLogbook(CKXEInterface& server) {
  LogbookSession& session = *server.session;
  kxdb::Connection& db = *session.connection;
  SealState* state = server.sealState.get();
  std::optional<std::u16string> previousName;
  if (!state->storeKey.empty()) {
    if (state->sealer->recordsInEpoch() > 0) {
      if (FAILED(EndEpoch(server, seal::EpochEndReason::kPageOut))) return E_FAIL;
      state = server.sealState.get();
    }
    previousName = state->logbookName;
  }
  const bool isServer = db.dialect().IsServer();
  const std::u16string table = SealsTableName(isServer, session.tableName);
  if (FAILED(db.Execute(CreateSealsTableStatement(db.dialect(), table)))) {
    ReportOnce(server, "the Seals table cannot be created");
    return E_FAIL;
  }
  const bool own = session.batchDepth == 0;
  if (own && FAILED(db.Execute(isServer ? u"BEGIN" : u"BEGIN IMMEDIATE"))) return E_FAIL;
  auto fail = [&](const std::string& what) {
    if (own) db.Execute(u"ROLLBACK");
    ReportOnce(server, what);
    server.sealState.reset();
    return E_FAIL;
  };
  seal::Sealer& sealer = *state->sealer;
  const DATE now = NowUtc();
  std::string record;
  if (!previousName) {
    const seal::Seal s = sealer.StartChain(now, &record);
    if (FAILED(InsertSealRow(db, table, RecordKind::kChainStart, std::nullopt, 0, &record, s))) {
      return fail("the chain's start cannot be stored");
    }
  }
  const std::u16string name = SessionLogbookName(session);
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.StartLogbook(name, previousName, now, &record);
  if (FAILED(InsertSealRow(db, table, RecordKind::kLogbookStart, std::nullopt, epoch, &record,
                           s))) {
    return fail("the start of " + kx::Utf16ToUtf8(name) + " cannot be stored");
  }
  if (own && FAILED(db.Execute(u"COMMIT"))) return fail("the logbook's start cannot be committed");
  Adopt(server, *state);
  return S_OK;
}

// The chain ends in the session's logbook by its name, but the file that
// held it was found damaged and set aside, and this one took its name: it
// holds none of the chain. The damaged part's epoch cannot be ended there,
// so the chain goes on in the next epoch after a gap: this logbook's start
// names the logbook and covers the last seal the chain had in it, and a
// set-aside record, sealed right after, accounts for the gap. Both commit
// together, then the key file moves on.
HRESULT ContinueAfterSetAside(CKXEInterface& server) {
  LogbookSession& session = *server.session;
  session.chainEndChecked = true;
  if (session.connection->dialect().IsServer()) return S_OK;
  const std::u16string name = SessionLogbookName(session);
  const std::u16string file = LatestSetAsideFile(server.settings, name);
  if (file.empty()) return S_OK;
  kxdb::Connection& db = *session.connection;
  const std::u16string table = SealsTableName(false, session.tableName);
  bool exists = false;
  if (FAILED(db.TableExists(table, &exists))) return E_FAIL;
  if (exists) {
    LastSeal last;
    if (FAILED(ReadLastSeal(db, table, &last))) return E_FAIL;
    if (last.found) return S_OK;  // the chain's end is here indeed
  }
  SealState& state = *server.sealState;
  const seal::Sealer& old = *state.sealer;
  seal::LogbookSetAsideRecord aside;
  aside.name = name;
  aside.file = file.substr(file.rfind(u'/') + 1);
  aside.time = NowUtc();
  aside.lastSeal = old.previous();
  aside.epoch = static_cast<int64_t>(old.epoch());
  aside.records = old.recordsInEpoch();
  const uint64_t epoch = old.epoch() + 1;
  seal::SecretKey key(old.epochKey().bytes());
  seal::EvolveKey(&key, epoch);
  seal::Sealer next(std::move(key), epoch, old.previous(), 0);
  if (FAILED(db.Execute(CreateSealsTableStatement(db.dialect(), table)))) {
    ReportOnce(server, "the Seals table cannot be created");
    return E_FAIL;
  }
  const bool own = session.batchDepth == 0;
  if (own && FAILED(db.Execute(u"BEGIN IMMEDIATE"))) return E_FAIL;
  auto fail = [&](const std::string& what) {
    if (own) db.Execute(u"ROLLBACK");
    ReportOnce(server, what);
    return E_FAIL;
  };
  std::string record;
  const seal::Seal start = next.StartLogbook(name, state.logbookName, aside.time, &record);
  if (FAILED(InsertSealRow(db, table, RecordKind::kLogbookStart, std::nullopt, epoch, &record, start))) {
    return fail("the start of " + kx::Utf16ToUtf8(name) + " after its set-aside cannot be stored");
  }
  record = seal::LogbookSetAsideForm(aside);
  const seal::Seal noted = next.SealRecord(record);
  if (FAILED(InsertSealRow(db, table, RecordKind::kLogbookSetAside, std::nullopt, epoch, &record,
                           noted)) ||
      (own && FAILED(db.Execute(u"COMMIT")))) {
    return fail("the set-aside of " + kx::Utf16ToUtf8(name) + " cannot be sealed");
  }
  // Committed first, as at every epoch's end: a key file behind the chain
  // is evolved by the next load, one ahead of it would stop sealing.
  WriteKeyFile(server, epoch, next.epochKey(), aside.lastSeal);
  ReportText(1, "sealing: logbook %s was set aside as %s; the chain goes on after it in epoch %llu",
             kx::Utf16ToUtf8(name).c_str(), kx::Utf16ToUtf8(aside.file).c_str(),
             static_cast<unsigned long long>(epoch));
  state.sealer = std::move(next);
  state.epochStarted = std::chrono::steady_clock::now();
  Adopt(server, state);
  return S_OK;
}

// The chain ready for an entry in the session's logbook.
HRESULT ChainForSession(CKXEInterface& server) {
  HRESULT hr = LoadChain(server);
  if (hr != S_OK) return hr;
  LogbookSession& session = *server.session;
  if (session.batchDepth == 0 && EpochDue(server) &&
      FAILED(hr = EndEpoch(server, seal::EpochEndReason::kTimer))) {
    return hr;
  }
  if (!IsSessionStoreKey(server.sealState->storeKey, session)) return BeginSessionLogbook(server);
  if (!session.chainEndChecked) return ContinueAfterSetAside(server);
  return S_OK;
}

// The parts of the chain a logbook holds, for its removal record: each
// begins at a logbook start and ends with the record before the next start
// (the last part with the table's last record, out->lastSeal). The first
// start also gives the record its name and first time (a chain's first
// logbook begins with the chain start, then its logbook start).
HRESULT ReadRemovedParts(kxdb::Connection& db, const std::u16string& table,
                         seal::LogbookRemovalRecord* out) {
  const kxdb::Dialect& d = db.dialect();
  const std::u16string from = u" FROM " + d.QuoteIdentifier(table);
  const std::u16string position = d.QuoteIdentifier(u"Position");
  std::vector<kxdb::Row> starts;
  HRESULT hr = db.Query(
      u"SELECT " + position + u", " + d.QuoteIdentifier(u"Record") + from + u" WHERE " +
          d.QuoteIdentifier(u"Kind") + u" = " +
          kx::Utf8ToUtf16(std::to_string(static_cast<int>(RecordKind::kLogbookStart))) +
          u" ORDER BY " + position,
      {}, &starts);
  if (FAILED(hr)) return hr;
  std::vector<seal::RemovedPart>& parts = out->parts;
  parts.clear();
  for (size_t i = 0; i < starts.size(); ++i) {
    seal::LogbookStartRecord start;
    const auto* at = std::get_if<int64_t>(&starts[i][0]);
    if (!at || !seal::ParseLogbookStart(kxdb::BytesOf(starts[i][1]), &start)) return E_FAIL;
    if (i == 0) {
      out->name = start.name;
      out->firstTime = start.time;
    }
    seal::RemovedPart part;
    if (start.previousLastSeal) part.previousSeal = *start.previousLastSeal;
    if (i > 0) {  // the part before this one ends just before it
      std::vector<kxdb::Row> r;
      const kxdb::Value before = *at;
      hr = db.Query(u"SELECT " + d.QuoteIdentifier(u"Seal") + from + u" WHERE " + position +
                        u" < ? ORDER BY " + position + u" DESC LIMIT 1",
                    std::span<const kxdb::Value>(&before, 1), &r);
      if (FAILED(hr)) return hr;
      const std::string seal = r.empty() ? std::string() : kxdb::BytesOf(r[0][0]);
      if (seal.size() != seal::kKeyBytes) return E_FAIL;
      std::memcpy(parts.back().lastSeal.data(), seal.data(), seal::kKeyBytes);
    }
    parts.push_back(part);
  }
  if (!parts.empty()) parts.back().lastSeal = out->lastSeal;
  return S_OK;
}

// What a logbook's Seals table says of it, for its removal record.
HRESULT ReadRemovalRecord(kxdb::Connection& db, const std::u16string& table,
                          std::u16string fallbackName, seal::LogbookRemovalRecord* out) {
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  HRESULT hr = db.Query(u"SELECT COUNT(*) FROM " + d.QuoteIdentifier(table), {}, &rows);
  if (FAILED(hr) || rows.empty() || !std::get_if<int64_t>(&rows[0][0])) return E_FAIL;
  out->records = std::get<int64_t>(rows[0][0]);
  out->name = std::move(fallbackName);
  LastSeal last;
  if (FAILED(hr = ReadLastSeal(db, table, &last))) return hr;
  out->lastSeal = last.seal;
  if (FAILED(hr = ReadRemovedParts(db, table, out))) return hr;
  // Its last record of the chain's own gives the last time.
  rows.clear();
  hr = db.Query(u"SELECT " + d.QuoteIdentifier(u"Record") + u" FROM " + d.QuoteIdentifier(table) +
                    u" WHERE " + d.QuoteIdentifier(u"Record") + u" IS NOT NULL ORDER BY " +
                    d.QuoteIdentifier(u"Position") + u" DESC LIMIT 1",
                {}, &rows);
  if (FAILED(hr)) return hr;
  seal::EpochEndRecord endRecord;
  out->lastTime = !rows.empty() && seal::ParseEpochEnd(kxdb::BytesOf(rows[0][0]), &endRecord)
                      ? endRecord.time
                      : out->firstTime;
  return S_OK;
}

// Learns the entry table's declared column types where the engine can
// promise to keep bound values as they are; without them every sealed row
// is read back.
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
  if (FAILED(db.Query(d.InsertHooksQuery(), names, &rows)) || rows.size() != 1 ||
      rows[0].empty() || std::get_if<int64_t>(&rows[0][0]) == nullptr ||
      std::get<int64_t>(rows[0][0]) != 0) {
    return;
  }
  std::u16string columns = d.QuoteIdentifier(u"ID"), markers = u"?";
  for (const std::u16string& c : session.insertColumns) {
    columns += u", " + d.QuoteIdentifier(c);
    markers += u", ?";
  }
  std::unique_ptr<kxdb::Statement> oneTrip, take;
  if (FAILED(db.Prepare(u"WITH e AS (INSERT INTO " + table + u" (" + columns + u") " +
                            std::u16string(d.ExplicitKeyClause()) + u" VALUES (" + markers +
                            u") RETURNING " + d.QuoteIdentifier(u"ID") + u") INSERT INTO " +
                            d.QuoteIdentifier(sealsTable) + u" (" + d.QuoteIdentifier(u"Kind") +
                            u", " + d.QuoteIdentifier(u"EntryID") + u", " +
                            d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Seal") +
                            u") SELECT ?::integer, " + d.QuoteIdentifier(u"ID") +
                            u", ?::bigint, ?::bytea FROM e",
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

HRESULT InsertSealedEntry(CKXEInterface& server, const kxdb::Row& row) {
  if (!server.session || !server.session->connection) return E_UNEXPECTED;
  LogbookSession& session = *server.session;
  if (row.size() != session.insertColumns.size()) return E_INVALIDARG;
  HRESULT hr = ChainForSession(server);
  if (hr != S_OK) return hr;
  // Where the chain stood before this entry, should its store turn out
  // damaged: the chain then goes on from there after the file is set aside.
  const seal::Seal sealBefore = server.sealState->sealer->previous();
  const int64_t countBefore = server.sealState->sealer->recordsInEpoch();
  kxdb::Connection& db = *session.connection;
  const kxdb::Dialect& d = db.dialect();
  const bool own = session.batchDepth == 0;
  if (!session.sealedInsert || !session.sealRowInsert || !session.sealBegin || !session.sealCommit) {
    std::u16string sql = u"INSERT INTO " + d.QuoteIdentifier(session.entryTable) + u" (";
    std::u16string markers;
    for (size_t i = 0; i < session.insertColumns.size(); ++i) {
      sql += (i ? u", " : u"") + d.QuoteIdentifier(session.insertColumns[i]);
      markers += i ? u", ?" : u"?";
    }
    const std::u16string& table = server.sealState->table;
    if (FAILED(hr = db.Prepare(sql + u") VALUES (" + markers + u") RETURNING *",
                               &session.sealedInsert)) ||
        FAILED(hr = db.Prepare(u"INSERT INTO " + d.QuoteIdentifier(table) + u" (" +
                                   d.QuoteIdentifier(u"Kind") + u", " +
                                   d.QuoteIdentifier(u"EntryID") + u", " +
                                   d.QuoteIdentifier(u"Epoch") + u", " +
                                   d.QuoteIdentifier(u"Seal") + u") VALUES (?, ?, ?, ?)",
                               &session.sealRowInsert)) ||
        FAILED(hr = db.Prepare(d.IsServer() ? u"BEGIN" : u"BEGIN IMMEDIATE", &session.sealBegin)) ||
        FAILED(hr = db.Prepare(u"COMMIT", &session.sealCommit))) {
      DropSealStatements(session);
      ReportOnce(server, "the sealed insert cannot be prepared");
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
      if (std::optional<ChainHead> head = HeadOf(server)) {
        head->last = sealBefore;
        head->recordsInEpoch = countBefore;
        server.sealHead = std::move(head);
      }
    }
    server.sealState.reset();
    DropSealStatements(session);
    return failed;
  };
  const RecordKind entryKind = session.sealLayout == StoreLayout::kNames
                                   ? RecordKind::kEntryNames
                                   : RecordKind::kEntryIdentifiers;
  if (oneTrip) {
    int64_t id = 0;
    hr = TakeEntryId(session, server.settings.FastSave || !own ? 64 : 1, &id);
    if (FAILED(hr)) return undo(hr);
    std::string bytes;
    if (!seal::EntryFormOfBoundRow(session.sealLayout, storedRow, session.idPosition, id, &bytes)
             .ok()) {
      ReportOnce(server, "an entry's stored row cannot be sealed");
      return undo(E_FAIL);
    }
    seal::Sealer& sealer = *server.sealState->sealer;
    const uint64_t epoch = sealer.epoch();
    const seal::Seal s = sealer.SealRecord(bytes);
    std::vector<kxdb::Value> params;
    params.reserve(row.size() + 4);
    params.emplace_back(id);
    params.insert(params.end(), row.begin(), row.end());
    params.emplace_back(int64_t{static_cast<uint8_t>(entryKind)});
    params.emplace_back(static_cast<int64_t>(epoch));
    params.emplace_back(BlobOf(s));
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
    formed = seal::EntryFormOfBoundRow(session.sealLayout, row, session.idPosition, key, &bytes)
                 .ok();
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
    ReportOnce(server, "an entry's stored row cannot be sealed");
    return undo(E_FAIL);
  }
  seal::Sealer& sealer = *server.sealState->sealer;
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.SealRecord(bytes);
  const kxdb::Value sealRow[] = {int64_t{static_cast<uint8_t>(entryKind)}, *inserted,
                                 static_cast<int64_t>(epoch), BlobOf(s)};
  hr = session.sealRowInsert->Execute(sealRow);
  if (FAILED(hr)) return undo(hr);
  if (begun || savepoint) {
    hr = begun ? session.sealCommit->Execute({}) : db.Execute(u"RELEASE SAVEPOINT kx_sealed");
    if (FAILED(hr)) return undo(hr);
  }
  return S_OK;
}

void PrepareSealChain(CKXEInterface& server) {
  if (!server.settings.Seal) {
    RecordSealingOff(server);
    return;
  }
  if (!server.session || !server.session->connection) return;
  ChainForSession(server);
}

// The state of the chain's lock file (all zero when there is none): it
// changes with every turn on the chain.
kx::Env::FileStat TurnFileState(const std::string& keyPath) {
  kx::Env::FileStat lock;
  if (!kx::Env::Default()->Stat(keyPath + ".lock", &lock).ok()) lock = {};
  return lock;
}

void RecordSealingOff(CKXEInterface& server) {
  // One stat per unsealed entry (about 0.05 of a server store's unsealed
  // rate, docs/performance.md): while the lock file is as it was at the
  // last look, no one has sealed since.
  const std::string keyPath = kx::Utf16ToUtf8(server.settings.SealKeyFile);
  if (server.sealOffSeen == TurnFileState(keyPath)) return;
  if (kx::Env::Default()->FileExists(keyPath) && LoadChain(server) == S_OK && server.sealState &&
      !server.sealState->storeKey.empty()) {
    bool paused = false;
    if (FAILED(ChainEndsPaused(server, &paused))) {
      ReportOnce(server, "the Seals table cannot be read");
    } else if (!paused && SUCCEEDED(AppendSealingSwitch(server, RecordKind::kSealingOff)) &&
               SUCCEEDED(EndEpoch(server, seal::EpochEndReason::kStop))) {
      ReportText(1, "sealing: switched off; entries are stored unsealed from now on, and the "
                    "chain records it");
    }
  }
  // No epoch runs while sealing is off: the turn goes with the chain's
  // head, and nothing is left to end at the server's stop.
  if (server.sealTurn && server.sealTurn->held()) server.sealTurn->Release();
  server.sealState.reset();
  server.sealOffSeen = TurnFileState(keyPath);
}

HRESULT CurrentChainHead(CKXEInterface& server, std::optional<ChainHead>* out) {
  out->reset();
  if (!server.settings.Seal) return S_FALSE;
  const HRESULT hr = LoadChain(server);
  if (hr != S_OK) return hr;
  *out = HeadOf(server);
  return *out ? S_OK : S_FALSE;
}

void EndSealEpochIfDue(CKXEInterface& server) {
  if (!server.sealState || !server.sealState->sealer || !EpochDue(server)) return;
  // Another writer may have ended it since: the turn tells, and brings the
  // chain as it is now.
  if (LoadChain(server) == S_OK && EpochDue(server)) EndEpoch(server, seal::EpochEndReason::kTimer);
}

void SealServerStop(CKXEInterface& server) {
  if (server.sealState && server.sealState->sealer && !server.sealState->storeKey.empty() &&
      LoadChain(server) == S_OK && !server.sealState->storeKey.empty()) {
    EndEpoch(server, seal::EpochEndReason::kStop);
  }
  // The turn's head is written from the chain as the stop left it.
  if (server.sealTurn) server.sealTurn->Forget(server.sealWriter);
  server.sealTurn.reset();
  server.sealHead.reset();
  server.sealState.reset();
  server.sealChainResumed = false;
}

HRESULT SealLogbookRemoval(CKXEInterface& server, std::u16string_view key) {
  if (!server.settings.Seal) return S_OK;
  const LogbookSettings& s = server.settings;
  kxdb::StoreParams params = LogbookStoreParams(server);
  params.databaseName = s.UseSqlServer ? s.SqlDatabaseName : std::u16string(key);
  const std::u16string tableName = s.UseSqlServer ? std::u16string(key) : std::u16string();
  const std::u16string table = SealsTableName(s.UseSqlServer, tableName);
  std::unique_ptr<kxdb::Connection> db;
  auto sealed = [&](bool* exists) {
    db.reset();
    if (FAILED(kxdb::OpenStore(params, false, &db))) return E_FAIL;
    return db->TableExists(table, exists);
  };
  bool exists = false;
  HRESULT hr = sealed(&exists);
  db.reset();
  if (FAILED(hr)) return hr;
  if (!exists) return S_OK;  // never sealed: nothing of the chain goes with it
  hr = LoadChain(server);
  if (hr == S_FALSE) return S_OK;  // no chain here to record it in
  if (FAILED(hr)) return hr;
  if (server.sealState->storeKey == StoreKeyOf(params.databaseName, tableName)) {
    // The chain ends there: it goes once the chain has moved on.
    return S_FALSE;
  }
  // Opened again and read while this process holds the turn: size control
  // in another process may have recorded and removed the logbook while this
  // one waited for the turn.
  if (FAILED(sealed(&exists)) || !exists) return E_FAIL;
  seal::LogbookRemovalRecord removal;
  hr = ReadRemovalRecord(*db, table, s.UseSqlServer ? tableName : LogbookNameOfPath(key),
                         &removal);
  db.reset();
  if (FAILED(hr)) return hr;
  if (removal.records == 0) return S_OK;
  seal::Sealer& sealer = *server.sealState->sealer;
  const uint64_t epoch = sealer.epoch();
  const std::string record = seal::LogbookRemovalForm(removal);
  const seal::Seal recordSeal = sealer.SealRecord(record);
  hr = AppendChainRecord(server, RecordKind::kLogbookRemoval, epoch, record, recordSeal);
  if (FAILED(hr)) {
    ReportOnce(server, "the removal of " + kx::Utf16ToUtf8(removal.name) + " cannot be sealed");
    server.sealState.reset();
  }
  return hr;
}

NoteSealer::NoteSealer(CKXEInterface& server, std::u16string_view databaseName)
    : server_(server), databaseName_(databaseName) {
  if (!server.settings.Seal) return;
  // The chain is loaded (and a due epoch ended) before the notes' write
  // lock is taken: those writes may need the same file.
  const HRESULT hr = LoadChain(server);
  if (hr == S_FALSE) {
    unsealed_ = true;  // no chain can begin in this store: notes go unsealed, as entries do
    return;
  }
  if (FAILED(hr)) return;
  if (EpochDue(server) && FAILED(EndEpoch(server, seal::EpochEndReason::kTimer))) return;
  enabled_ = true;
}

HRESULT NoteSealer::Seal(kxdb::Connection& db, RecordKind kind, std::u16string_view logbook,
                         const std::u16string& table, int64_t id) {
  if (!enabled_) return server_.settings.Seal && !unsealed_ ? E_FAIL : S_OK;
  if (!server_.sealState || !server_.sealState->sealer) return E_FAIL;
  SealState& state = *server_.sealState;
  const kxdb::Dialect& d = db.dialect();
  std::vector<kxdb::Row> rows;
  const kxdb::Value key = id;
  HRESULT hr = db.Query(u"SELECT * FROM " + table + u" WHERE " + d.QuoteIdentifier(u"ID") +
                            u" = ?",
                        std::span<const kxdb::Value>(&key, 1), &rows);
  if (FAILED(hr)) return hr;
  if (rows.size() != 1) return E_FAIL;
  // A chain that has begun nowhere yet begins with an entry: no logbook is
  // sealed, so neither are its notes.
  if (state.storeKey.empty()) return S_OK;
  const std::string record = seal::NoteRowForm(kind, logbook, rows[0]);
  const uint64_t epoch = state.sealer->epoch();
  const seal::Seal s = state.sealer->SealRecord(record);
  if (state.params.databaseName == databaseName_) {
    hr = InsertSealRow(db, state.table, kind, std::nullopt, epoch, &record, s);
    if (FAILED(hr)) ReportOnce(server_, "a note's seal cannot be stored");
    return hr;
  }
  later_.push_back({kind, epoch, record, s});
  return S_OK;
}

HRESULT NoteSealer::Committed() {
  HRESULT result = S_OK;
  for (const Later& l : later_) {
    if (!server_.sealState) return E_FAIL;
    HRESULT hr = AppendChainRecord(server_, l.kind, l.epoch, l.record, l.seal);
    if (FAILED(hr)) {
      // The note is stored; its seal is not: the verifier will name it.
      ReportOnce(server_, "a note's seal cannot be stored after the note");
      server_.sealState.reset();
      result = hr;
      break;
    }
  }
  later_.clear();
  return result;
}

void NoteSealer::Failed() {
  if (enabled_) server_.sealState.reset();
  later_.clear();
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
                        u", " + d.QuoteIdentifier(u"Epoch") + u", " + d.QuoteIdentifier(u"Record") +
                        u", " + d.QuoteIdentifier(u"Seal") + u" FROM " + d.QuoteIdentifier(table) +
                        u" ORDER BY " + d.QuoteIdentifier(u"Position"),
                    {}, [&](const kxdb::Row& r) {
                      StoredSeal s;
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
  if (FAILED(hr)) return hr;

  // The entries in the order of their IDs, which is the order they were
  // sealed in: each goes to the verifier at its seal's place. An entry
  // without a seal goes at its place with no seal, and fails there.
  const std::u16string entryTable = isServer ? EntryTableName(tableName) : u"Logbook";
  std::vector<std::u16string> columns;
  hr = db.TableColumns(entryTable, &columns);
  if (FAILED(hr)) return hr;
  const StoreLayout layout = LayoutOfColumns(columns);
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

StoreLayout LayoutOfColumns(const std::vector<std::u16string>& columns) {
  for (const std::u16string& c : columns) {
    if (kx::EqualsIgnoreCase(c, u"EventID")) return StoreLayout::kNames;
  }
  return StoreLayout::kIdentifiers;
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
