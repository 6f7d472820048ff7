#include "sealing/seal_service.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "format/date_time.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/period_name.h"
#include "logbook/damaged_logbook.h"
#include "logbook/database_session.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "seal/canonical_form.h"
#include "seal/key_file.h"
#include "sealing/epoch_timer.h"
#include "sealing/note_sealer.h"
#include "sealing/seal_key_check.h"
#include "sealing/sealed_insert.h"
#include "sealing/seals_table.h"
#include "store/schema.h"
#include "kx/steady_now.h"

namespace kxls {
namespace {

using seal::RecordKind;

// Where a logbook's part of the chain is: its store and table.
std::u16string StoreKeyOf(std::u16string_view databaseName, std::u16string_view tableName) {
  return std::u16string(databaseName) + u"|" + std::u16string(tableName);
}

// StoreKeyOf the session's logbook == key, without building it (asked at
// every entry).
bool IsSessionStoreKey(std::u16string_view key, const LogbookSession& session) {
  const std::u16string& db = session.databaseName;
  const std::u16string& table = session.tableName;
  return key.size() == db.size() + 1 + table.size() && key.substr(0, db.size()) == db &&
         key[db.size()] == u'|' && key.substr(db.size() + 1) == table;
}

// The logbook's name as clients see it: the server table's name, or the
// file's.
std::u16string SessionLogbookName(const LogbookSession& session) {
  if (session.connection->dialect().IsServer()) return session.tableName;
  return LogbookNameOfPath(session.databaseName);
}

DATE NowUtc() { return kxfmt::GetNowAsDate(/*utc=*/true); }

// The turn on the chain: given up after this long without a sealed write,
// or after this long held (so that a process that writes without pause
// lets another one write too).
constexpr std::chrono::milliseconds kTurnIdle{20};
constexpr std::chrono::milliseconds kTurnLongest{1000};

// The state of the chain's lock file (all zero when there is none): it
// changes with every turn on the chain.
kx::Env::FileStat TurnFileState(const std::string& keyPath) {
  kx::Env::FileStat lock;
  if (!kx::Env::Default()->Stat(keyPath + ".lock", &lock).ok()) lock = {};
  return lock;
}

}  // namespace

// Where the chain ends: a logbook's store, its Seals table and last row.
struct SealService::ChainEnd {
  kxdb::StoreParams params;
  std::u16string storeKey;
  std::u16string logbookName;
  std::u16string table;
  LastSeal last;
};

SealService::SealService(SealHost& host) : host_(host) {}

SealService::~SealService() {
  // Its task uses the service: it goes before anything else does.
  timer_.reset();
  if (turn_) {
    NamedLockGuard lock(LogbookLock(), "~SealService");
    turn_->Forget(writer_);
  }
}

kxdb::StoreParams SealService::StoreParams() const { return LogbookStoreParams(settings()); }

std::unique_ptr<NoteSeals> SealService::SealNotes(std::u16string_view databaseName) {
  return std::make_unique<NoteSealer>(*this, databaseName);
}

void SealService::AssertLocked() const { assert(LogbookLock().HeldByThisThread()); }

void SealService::Adopt(State& state) {
  LogbookSession& session = *host_.Session();
  state.storeKey = StoreKeyOf(session.databaseName, session.tableName);
  state.logbookName = SessionLogbookName(session);
  state.params = StoreParams();
  state.params.databaseName = session.databaseName;
  state.table = SealsTableName(session.connection->dialect().IsServer(), session.tableName);
}

void SealService::ReportOnce(const std::string& what) {
  if (errorReported_ == what) return;
  errorReported_ = what;
  ReportText(1, "sealing: %s", what.c_str());
}

// The chain's end is the sealed logbook whose last record has the highest
// epoch: a page-out ends the old logbook's epoch and begins the new one in
// the next, and a restart into a new logbook begins after the stop's epoch
// end. Every logbook of the project is looked at (the current one first,
// which wins a tie), so a restart finds the chain wherever it ended.
kx::Status SealService::FindChainEnd(std::optional<ChainEnd>* out) {
  out->reset();
  const LogbookSettings& s = settings();
  auto consider = [&](kxdb::Connection& db, const kxdb::StoreParams& params,
                      std::u16string_view tableName, std::u16string name) -> kx::Status {
    const std::u16string table = SealsTableName(db.dialect().IsServer(), tableName);
    bool exists = false;
    kx::Status status = db.TableExists(table, &exists);
    if (!status.ok() || !exists) return status;
    LastSeal last;
    status = ReadLastSeal(db, table, &last);
    if (!status.ok() || !last.found) return status;
    if (*out && (*out)->last.epoch >= last.epoch) return kx::Status::OK();
    *out =
        ChainEnd{params, StoreKeyOf(params.databaseName, tableName), std::move(name), table, last};
    return kx::Status::OK();
  };
  kxdb::StoreParams params = StoreParams();
  LogbookSession* session = host_.Session();
  if (s.UseSqlServer) {
    params.databaseName = s.SqlDatabaseName;
    std::unique_ptr<kxdb::Connection> own;
    kxdb::Connection* db = session ? session->connection.get() : nullptr;
    if (!db) {
      if (kx::Status opened = kxdb::OpenStore(params, false, &own); !opened.ok()) return opened;
      db = own.get();
    }
    std::vector<std::u16string> names;
    if (session) names.push_back(session->tableName);
    std::vector<std::u16string> listed;
    kx::Status status = host_.ListLogbooks(&listed);
    if (!status.ok()) return status;
    for (std::u16string& name : listed) {
      if (!session || name != session->tableName) names.push_back(std::move(name));
    }
    for (const std::u16string& name : names) {
      if (status = consider(*db, params, name, name); !status.ok()) return status;
    }
    return kx::Status::OK();
  }
  if (session) {
    params.databaseName = session->databaseName;
    kx::Status status = consider(*session->connection, params, u"", SessionLogbookName(*session));
    if (!status.ok()) return status;
  }
  std::vector<std::u16string> files;
  if (kx::Status status = host_.ListLogbooks(&files); !status.ok()) return status;
  for (const std::u16string& path : files) {
    if (session && path == session->databaseName) continue;
    if (!kx::Env::Default()->FileExists(kx::Utf16ToUtf8(path))) continue;  // gone meanwhile
    params.databaseName = path;
    std::unique_ptr<kxdb::Connection> db;
    if (kx::Status opened = kxdb::OpenStore(params, false, &db); !opened.ok()) return opened;
    kx::Status status = consider(*db, params, u"", LogbookNameOfPath(path));
    if (!status.ok()) return status;
  }
  return kx::Status::OK();
}

// Appends one of the chain's own records (epoch end, logbook removal) at
// the chain's end, committed on its own: through the session when the
// chain ends in the session's logbook and no batch is open, else on a
// connection of its own.
kx::Status SealService::AppendChainRecord(RecordKind kind, uint64_t epoch,
                                          const std::string& record, const seal::Seal& s) {
  State& state = *state_;
  LogbookSession* session = host_.Session();
  if (session && session->connection && session->batchDepth == 0 &&
      IsSessionStoreKey(state.storeKey, *session)) {
    return InsertSealRow(*session->connection, state.table, kind, std::nullopt, epoch, &record, s);
  }
  std::unique_ptr<kxdb::Connection> db;
  kx::Status status = kxdb::OpenStore(state.params, false, &db);
  if (!status.ok()) return status;
  return InsertSealRow(*db, state.table, kind, std::nullopt, epoch, &record, s);
}

// Replaces the sealing key file by the key of `epoch`; reported once when
// it cannot be written.
// anchor: the seal the epoch follows (the key file's tie to its chain).
bool SealService::WriteKeyFile(uint64_t epoch, const seal::SecretKey& key,
                               const std::optional<seal::Seal>& anchor) {
  const std::string keyPath = kx::Utf16ToUtf8(settings().SealKeyFile);
  if (kx::Status st = seal::WriteSealingKeyFile(keyPath, epoch, key, anchor); !st.ok()) {
    ReportOnce("the sealing key file cannot be written: " + st.ToString());
    return false;
  }
  return true;
}

bool SealService::EpochDue() const {
  const State& state = *state_;
  return !state.storeKey.empty() &&
         kx::SteadyNow() - state.epochStarted >= epochInterval_;
}

// Ends the chain's open epoch at the chain's end: the epoch-end record is
// committed first, then the key file moves on to the next epoch's key. A
// crash between the two leaves a key file one epoch behind the chain, which
// the next load evolves. A record that cannot be stored drops the chain in
// memory (the key in the file is still the epoch's own).
kx::Status SealService::EndEpoch(seal::EpochEndReason reason) {
  State& state = *state_;
  seal::Sealer& sealer = *state.sealer;
  const uint64_t ended = sealer.epoch();
  std::string record;
  const seal::Seal s = sealer.EndEpoch(NowUtc(), reason, &record);
  kx::Status status = AppendChainRecord(RecordKind::kEpochEnd, ended, record, s);
  if (!status.ok()) {
    ReportOnce("the epoch cannot be ended in " + kx::Utf16ToUtf8(state.logbookName));
    state_.reset();
    return status;
  }
  WriteKeyFile(sealer.epoch(), sealer.epochKey(), sealer.previous());
  state.epochStarted = kx::SteadyNow();
  // A trigger or rule added to a server's entry table while the session is
  // open is seen from the next epoch on: until it is known, the entries it
  // changes would be sealed as bound.
  if (LogbookSession* session = host_.Session(); session && session->connection &&
                                                 session->batchDepth == 0 &&
                                                 session->connection->dialect().IsServer()) {
    SealedInsert::Drop(*session);
  }
  return kx::Status::OK();
}

// Whether the chain's end says sealing is switched off: its off record
// and the stop seal after it are the last two records.
kx::Status SealService::ChainEndsPaused(bool* paused) {
  *paused = false;
  const State& state = *state_;
  if (state.storeKey.empty() || state.sealer->recordsInEpoch() != 0) return kx::Status::OK();
  std::unique_ptr<kxdb::Connection> own;
  kxdb::Connection* db = nullptr;
  LogbookSession* session = host_.Session();
  if (session && session->connection && IsSessionStoreKey(state.storeKey, *session)) {
    db = session->connection.get();
  } else {
    if (kx::Status status = kxdb::OpenStore(state.params, false, &own); !status.ok()) return status;
    db = own.get();
  }
  // A logbook whose file was set aside holds none of the chain under its
  // name any more (ContinueAfterSetAside goes on from there).
  bool exists = false;
  if (kx::Status status = db->TableExists(state.table, &exists); !status.ok() || !exists) {
    return status;
  }
  std::vector<RecordKind> last;
  if (kx::Status status = ReadLastKinds(*db, state.table, 2, &last); !status.ok()) return status;
  *paused =
      last.size() == 2 && last[0] == RecordKind::kEpochEnd && last[1] == RecordKind::kSealingOff;
  return kx::Status::OK();
}

// Seals a sealing-off or sealing-on record at the chain's end: now, the
// process's account, this machine.
kx::Status SealService::AppendSealingSwitch(RecordKind kind) {
  State& state = *state_;
  seal::SealingSwitchRecord r;
  r.time = NowUtc();
  r.user = kx::Utf8ToUtf16(kx::Env::Default()->UserName());
  r.machine = settings().ComputerName;
  const std::string record = seal::SealingSwitchForm(kind, r);
  const uint64_t epoch = state.sealer->epoch();
  const seal::Seal s = state.sealer->SealRecord(record);
  kx::Status status = AppendChainRecord(kind, epoch, record, s);
  if (!status.ok()) {
    ReportOnce(std::string("that sealing was switched ") +
               (kind == RecordKind::kSealingOff ? "off" : "on") + " cannot be sealed in " +
               kx::Utf16ToUtf8(state.logbookName));
    state_.reset();
  }
  return status;
}

void SealService::StartEpochTimer() {
  if (timer_) return;
  // While the turn is held the task looks often, to give it up soon after
  // the writes end; else fifteen times an epoch interval, so an epoch ends
  // at most a fifteenth of the interval late. The lock is only tried: a
  // server that holds it is writing, and ends a due epoch itself.
  timer_ = std::make_unique<EpochTimer>([this] {
    if (!LogbookLock().TryLock("EpochTimer")) return kTurnIdle / 2;
    const std::chrono::milliseconds looks = epochInterval_ / 15;
    EndEpochIfDue();
    SealTurn* turn = turn_.get();
    if (turn) turn->ReleaseIfDue(kTurnIdle, kTurnLongest);
    const bool held = turn && turn->held();
    LogbookLock().Unlock("EpochTimer");
    return held ? std::min(looks, kTurnIdle / 2) : looks;
  });
}

// Where the chain ends as this server holds it, for the turn's head.
std::optional<ChainHead> SealService::HeadOf() const {
  const State* state = state_.get();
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
kx::Status SealService::HoldTurn() {
  // The setting is compared as it is at every sealed write, so that a new
  // key file takes effect at once; converting it to a path every time cost
  // 2 % of a batch entry.
  if (!turn_ || settings().SealKeyFile != turnKeyFile_) {
    const std::string path = kx::Utf16ToUtf8(settings().SealKeyFile) + ".lock";
    if (turn_ && turn_->path() != path) {
      turn_->Forget(writer_);
      turn_.reset();
    }
    if (!turn_) {
      if (kx::Status st = SealTurn::Open(path, &turn_); !st.ok()) {
        ReportOnce("the seal chain's lock " + path + " cannot be opened: " + st.ToString());
        return st;
      }
    }
    turnKeyFile_ = settings().SealKeyFile;
  }
  if (writer_ == std::array<uint8_t, 16>{}) writer_ = SealTurn::NewWriter();
  const bool wasHeld = turn_->held();
  bool changed = false;
  std::optional<ChainHead> head;
  if (kx::Status st = turn_->Take(
          writer_, [this] { return HeadOf(); }, turnWait_, &changed, &head);
      !st.ok()) {
    ReportOnce("the seal chain's turn cannot be taken: " + st.ToString() +
               "; what was to be sealed is not stored");
    return st;
  }
  if (changed) {
    state_.reset();
    head_ = std::move(head);
    // IDs taken beforehand lie below those the other writer took since:
    // the next entry takes new ones, so IDs keep the order of the chain.
    if (LogbookSession* session = host_.Session()) {
      if (SealedInsert* insert = SealedInsert::Of(*session)) insert->ForgetReservedIds();
    }
  }
  if (!wasHeld && timer_) timer_->Wake();
  return kx::Status::OK();
}

// Whether the key read from the key file belongs to the chain, by `check`
// (CheckKeyAgainstChainEnd or CheckAnchorAgainstHead). Proven once per key
// and process: the same key of the same epoch needs no second look. A key
// of another chain is reported; false then. One that nothing can tell
// about (an older file without anchor, a note at the chain's end) is taken.
template <typename Check>
bool SealService::KeyProven(uint64_t epoch, const seal::SecretKey& key, Check check) {
  const std::pair<uint64_t, seal::KeyBytes> id{epoch, seal::KeyCheckValue(key)};
  if (keyProven_ == id) return true;
  KeyFit fit = KeyFit::kUnknown;
  if (!check(&fit).ok()) return false;
  if (fit == KeyFit::kForeign) {
    ReportOnce("the sealing key file " + kx::Utf16ToUtf8(settings().SealKeyFile) +
               " does not belong to this project's seal chain (its key, or the "
               "seal it says its epoch follows, does not fit the chain's end): "
               "nothing is sealed with it, and entries are refused until the "
               "chain's own key file is back");
    return false;
  }
  if (fit == KeyFit::kFits) keyProven_ = id;
  return true;
}

// The chain's end from the turn's head: the key file gives the epoch's key
// (evolved when the file is behind), the head the rest. False when the
// head does not fit the key file; the stores are searched then.
bool SealService::LoadChainFromHead(const ChainHead& head) {
  // A head of the other engine's stores (the project switched engines) or
  // of a logbook file that is gone: the stores say where the chain is.
  const LogbookSettings& s = settings();
  if (s.UseSqlServer ? head.tableName.empty() || head.databaseName != s.SqlDatabaseName
                     : !head.tableName.empty() ||
                           !kx::Env::Default()->FileExists(kx::Utf16ToUtf8(head.databaseName))) {
    return false;
  }
  const std::string keyPath = kx::Utf16ToUtf8(settings().SealKeyFile);
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  // A key file behind or ahead of the head, or one that does not fit it:
  // the stores say where the chain is, and whether the key belongs to it.
  if (!seal::ReadSealingKeyFile(keyPath, &epoch, &key, &anchor).ok() || epoch != head.epoch ||
      !KeyProven(epoch, key, [&](KeyFit* fit) {
        if (head.recordsInEpoch == 0) {
          *fit = CheckAnchorAgainstHead(anchor, head.last);
          return kx::Status::OK();
        }
        kxdb::StoreParams params = StoreParams();
        params.databaseName = head.databaseName;
        std::unique_ptr<kxdb::Connection> db;
        kx::Status status = kxdb::OpenStore(params, false, &db);
        if (status.ok()) {
          status = CheckKeyAgainstChainEnd(*db, head.tableName, epoch, key, anchor, head.last, fit);
        }
        return status;
      })) {
    return false;
  }
  auto fresh = std::make_unique<State>();
  fresh->sealer.emplace(std::move(key), head.epoch, head.last, head.recordsInEpoch);
  fresh->storeKey = StoreKeyOf(head.databaseName, head.tableName);
  fresh->logbookName = head.logbookName;
  fresh->params = StoreParams();
  fresh->params.databaseName = head.databaseName;
  fresh->table = SealsTableName(settings().UseSqlServer, head.tableName);
  fresh->epochStarted = head.epochStarted.value_or(kx::SteadyNow());
  state_ = std::move(fresh);
  // Another writer's chain, whole at its turn's end: nothing to end here.
  resumed_ = true;
  StartEpochTimer();
  return true;
}

// A chain loaded with Seal on whose end says sealing was switched off goes
// on with the record that it is on again, before anything else is sealed.
kx::Status SealService::ResumeIfPaused() {
  if (!settings().Seal) return kx::Status::OK();
  bool paused = false;
  if (kx::Status read = ChainEndsPaused(&paused); !read.ok()) {
    ReportOnce("the Seals table cannot be read");
    state_.reset();
    return read;
  }
  if (!paused) return kx::Status::OK();
  kx::Status status = AppendSealingSwitch(RecordKind::kSealingOn);
  if (status.ok()) {
    ReportText(1, "sealing: switched on again; the chain records it");
  }
  return status;
}

// Makes state_ hold the chain's end: the logbook that holds it,
// the epoch's key (from the key file, evolved when the file is behind the
// chain) and the last seal. With no sealed logbook anywhere the chain is
// new: it begins in the logbook of the first sealed entry. The first load
// of a run ends the epoch a previous run left open (it ended without its
// stop seal).
kx::Status SealService::LoadChain() {
  std::unique_ptr<State>& state = state_;
  if (state && state->unsealed) return kx::Status::OK();
  if (kx::Status status = HoldTurn(); !status.ok()) return status;
  if (state && state->sealer) return kx::Status::OK();
  if (head_) {
    const ChainHead head = std::move(*head_);
    head_.reset();
    if (LoadChainFromHead(head)) return ResumeIfPaused();
  }
  std::optional<ChainEnd> end;
  if (kx::Status found = FindChainEnd(&end); !found.ok()) {
    ReportOnce("the logbooks' seals cannot be read");
    return found;
  }
  const std::string keyPath = kx::Utf16ToUtf8(settings().SealKeyFile);
  uint64_t epoch = 0;
  seal::SecretKey key;
  std::optional<seal::Seal> anchor;
  if (kx::Status st = seal::ReadSealingKeyFile(keyPath, &epoch, &key, &anchor); !st.ok()) {
    ReportOnce(!kx::Env::Default()->FileExists(keyPath)
                   ? "the sealing key file " + keyPath +
                         " is gone: nothing can be sealed, and entries are "
                         "refused until it is back (a key file made anew "
                         "cannot go on with this chain)"
                   : "the sealing key file " + keyPath + " cannot be read: " + st.ToString());
    return st;
  }
  auto fresh = std::make_unique<State>();
  if (!end) {
    if (epoch != 0) {
      // The chain is elsewhere (another engine's stores, logbooks removed by
      // hand): it cannot go on here, and refusing every entry would lose
      // them. They are stored unsealed; the verifier lists their logbooks
      // as not sealed.
      ReportOnce("the sealing key file is at epoch " + std::to_string(epoch) +
                 " but no logbook of this store holds a sealed chain; entries are "
                 "stored unsealed until new keys are made for it");
      state = std::make_unique<State>();
      state->unsealed = true;  // until the next start: no search at every entry
      return kx::Status::OK();
    }
    fresh->sealer.emplace(std::move(key), 0, seal::Seal{}, 0);
  } else {
    const LastSeal& last = end->last;
    // The epoch the chain's next record belongs to.
    const uint64_t next = last.kind == RecordKind::kEpochEnd ? last.epoch + 1 : last.epoch;
    if (epoch > next) {
      const std::string what = "the sealing key file's epoch " + std::to_string(epoch) +
                               " is ahead of the chain in " + kx::Utf16ToUtf8(end->logbookName) +
                               " (epoch " + std::to_string(next) + ")";
      ReportOnce(what);
      return kx::Status::IoError(what);
    }
    if (epoch + 1 < next) {
      // Only a crash between an epoch's end and the key file's replacement
      // leaves the file behind, by one epoch; further behind it is an old
      // copy or another chain's file, which nothing here could prove.
      const std::string what = "the sealing key file " + keyPath +
                               " does not belong to this project's seal chain: it is at epoch " +
                               std::to_string(epoch) + ", the chain at epoch " +
                               std::to_string(next) +
                               " (an old copy, or another project's file); nothing is sealed with "
                               "it, and entries are refused until the chain's own key file is back";
      ReportOnce(what);
      return kx::Status::IoError(what);
    }
    {
      std::unique_ptr<kxdb::Connection> db;
      if (kx::Status opened = kxdb::OpenStore(end->params, false, &db); !opened.ok()) return opened;
      const std::u16string tableName =
          end->storeKey.substr(std::min(end->storeKey.size(), end->params.databaseName.size() + 1));
      if (!KeyProven(epoch, key, [&](KeyFit* fit) {
            kx::Status status =
                CheckKeyAgainstChainEnd(*db, tableName, epoch, key, anchor, std::nullopt, fit);
            if (status.ok() && *fit == KeyFit::kUnknown && epoch < next) {
              // One behind, with records of the next epoch at the end: the
              // key evolved must have sealed them.
              seal::SecretKey later(key.bytes());
              for (uint64_t e = epoch; e < next;) seal::EvolveKey(&later, ++e);
              status = CheckKeyAgainstChainEnd(*db, tableName, next, later, std::nullopt,
                                               std::nullopt, fit);
            }
            return status;
          })) {
        return kx::Status::IoError("the sealing key file is not proven to be the chain's");
      }
    }
    if (epoch < next) {
      // The epoch's end was committed but the key file not replaced.
      while (epoch < next) seal::EvolveKey(&key, ++epoch);
      const std::optional<seal::Seal> follows =
          last.kind == RecordKind::kEpochEnd ? std::optional<seal::Seal>(last.seal) : std::nullopt;
      if (!WriteKeyFile(epoch, key, follows)) {
        return kx::Status::IoError("the sealing key file cannot be written");
      }
    }
    int64_t inEpoch = 0;
    if (last.kind != RecordKind::kEpochEnd) {
      std::unique_ptr<kxdb::Connection> db;
      std::vector<kxdb::Row> rows;
      const kxdb::Value e = static_cast<int64_t>(epoch);
      if (kx::Status opened = kxdb::OpenStore(end->params, false, &db); !opened.ok()) return opened;
      const kxdb::Dialect& d = db->dialect();
      kx::Status counted = db->Query(u"SELECT COUNT(*) FROM " + d.QuoteIdentifier(end->table) +
                                         u" WHERE " + d.QuoteIdentifier(u"Epoch") + u" = ?",
                                     std::span<const kxdb::Value>(&e, 1), &rows);
      if (counted.ok() && (rows.empty() || !std::get_if<int64_t>(&rows[0][0]))) {
        counted = kx::Status::IoError("the seals of the epoch cannot be counted");
      }
      if (!counted.ok()) {
        ReportOnce("the Seals table cannot be read");
        return counted;
      }
      inEpoch = std::get<int64_t>(rows[0][0]);
    }
    fresh->sealer.emplace(std::move(key), epoch, last.seal, inEpoch);
    fresh->storeKey = end->storeKey;
    fresh->logbookName = end->logbookName;
    fresh->params = end->params;
    fresh->table = end->table;
  }
  fresh->epochStarted = kx::SteadyNow();
  state = std::move(fresh);
  if (!resumed_) {
    resumed_ = true;
    if (end && end->last.kind != RecordKind::kEpochEnd) {
      kx::Status status = EndEpoch(seal::EpochEndReason::kTimer);
      if (!status.ok()) return status;
    }
  }
  StartEpochTimer();
  return ResumeIfPaused();
}

// Begins the session's logbook in the chain: after the chain's end in
// another logbook, whose open epoch ends first (a page-out), or as the
// chain's first logbook. Its start and what comes before it in the same
// logbook commit together, so a logbook never holds half a beginning.
kx::Status SealService::BeginSessionLogbook() {
  LogbookSession& session = *host_.Session();
  kxdb::Connection& db = *session.connection;
  State* state = state_.get();
  std::optional<std::u16string> previousName;
  if (!state->storeKey.empty()) {
    if (state->sealer->recordsInEpoch() > 0) {
      if (kx::Status ended = EndEpoch(seal::EpochEndReason::kPageOut); !ended.ok()) return ended;
      state = state_.get();
    }
    previousName = state->logbookName;
  }
  const bool isServer = db.dialect().IsServer();
  const std::u16string table = SealsTableName(isServer, session.tableName);
  if (kx::Status made = db.Execute(CreateSealsTableStatement(db.dialect(), table)); !made.ok()) {
    ReportOnce("the Seals table cannot be created");
    return made;
  }
  const bool own = session.batchDepth == 0;
  if (own) {
    if (kx::Status begun = db.Execute(isServer ? u"BEGIN" : u"BEGIN IMMEDIATE"); !begun.ok()) {
      return begun;
    }
  }
  auto fail = [&](const std::string& what, const kx::Status& why) {
    if (own) db.Execute(u"ROLLBACK");
    ReportOnce(what);
    state_.reset();
    return why;
  };
  seal::Sealer& sealer = *state->sealer;
  const DATE now = NowUtc();
  std::string record;
  if (!previousName) {
    const seal::Seal s = sealer.StartChain(now, &record);
    if (kx::Status st =
            InsertSealRow(db, table, RecordKind::kChainStart, std::nullopt, 0, &record, s);
        !st.ok()) {
      return fail("the chain's start cannot be stored", st);
    }
  }
  const std::u16string name = SessionLogbookName(session);
  const uint64_t epoch = sealer.epoch();
  const seal::Seal s = sealer.StartLogbook(name, previousName, now, &record);
  if (kx::Status st =
          InsertSealRow(db, table, RecordKind::kLogbookStart, std::nullopt, epoch, &record, s);
      !st.ok()) {
    return fail("the start of " + kx::Utf16ToUtf8(name) + " cannot be stored", st);
  }
  if (own) {
    if (kx::Status st = db.Execute(u"COMMIT"); !st.ok()) {
      return fail("the logbook's start cannot be committed", st);
    }
  }
  Adopt(*state);
  return kx::Status::OK();
}

// The chain ends in the session's logbook by its name, but the file that
// held it was found damaged and set aside, and this one took its name: it
// holds none of the chain. The damaged part's epoch cannot be ended there,
// so the chain goes on in the next epoch after a gap: this logbook's start
// names the logbook and covers the last seal the chain had in it, and a
// set-aside record, sealed right after, accounts for the gap. Both commit
// together, then the key file moves on.
kx::Status SealService::ContinueAfterSetAside() {
  LogbookSession& session = *host_.Session();
  session.chainEndChecked = true;
  if (session.connection->dialect().IsServer()) return kx::Status::OK();
  const std::u16string name = SessionLogbookName(session);
  const std::u16string file = LatestSetAsideFile(settings(), name);
  if (file.empty()) return kx::Status::OK();
  kxdb::Connection& db = *session.connection;
  const std::u16string table = SealsTableName(false, session.tableName);
  bool exists = false;
  if (kx::Status asked = db.TableExists(table, &exists); !asked.ok()) return asked;
  if (exists) {
    LastSeal last;
    if (kx::Status read = ReadLastSeal(db, table, &last); !read.ok()) return read;
    if (last.found) return kx::Status::OK();  // the chain's end is here indeed
  }
  State& state = *state_;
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
  if (kx::Status made = db.Execute(CreateSealsTableStatement(db.dialect(), table)); !made.ok()) {
    ReportOnce("the Seals table cannot be created");
    return made;
  }
  const bool own = session.batchDepth == 0;
  if (own) {
    if (kx::Status begun = db.Execute(u"BEGIN IMMEDIATE"); !begun.ok()) return begun;
  }
  auto fail = [&](const std::string& what, const kx::Status& why) {
    if (own) db.Execute(u"ROLLBACK");
    ReportOnce(what);
    return why;
  };
  std::string record;
  const seal::Seal start = next.StartLogbook(name, state.logbookName, aside.time, &record);
  if (kx::Status st =
          InsertSealRow(db, table, RecordKind::kLogbookStart, std::nullopt, epoch, &record, start);
      !st.ok()) {
    return fail("the start of " + kx::Utf16ToUtf8(name) + " after its set-aside cannot be stored",
                st);
  }
  record = seal::LogbookSetAsideForm(aside);
  const seal::Seal noted = next.SealRecord(record);
  kx::Status st =
      InsertSealRow(db, table, RecordKind::kLogbookSetAside, std::nullopt, epoch, &record, noted);
  if (st.ok() && own) st = db.Execute(u"COMMIT");
  if (!st.ok()) return fail("the set-aside of " + kx::Utf16ToUtf8(name) + " cannot be sealed", st);
  // Committed first, as at every epoch's end: a key file behind the chain
  // is evolved by the next load, one ahead of it would stop sealing.
  WriteKeyFile(epoch, next.epochKey(), aside.lastSeal);
  ReportText(1, "sealing: logbook %s was set aside as %s; the chain goes on after it in epoch %llu",
             kx::Utf16ToUtf8(name).c_str(), kx::Utf16ToUtf8(aside.file).c_str(),
             static_cast<unsigned long long>(epoch));
  state.sealer = std::move(next);
  state.epochStarted = kx::SteadyNow();
  Adopt(state);
  return kx::Status::OK();
}

// The chain ready for an entry in the session's logbook.
kx::Status SealService::ChainForSession() {
  kx::Status status = LoadChain();
  if (!status.ok() || Unsealable()) return status;
  LogbookSession& session = *host_.Session();
  if (session.batchDepth == 0 && EpochDue() &&
      !(status = EndEpoch(seal::EpochEndReason::kTimer)).ok()) {
    return status;
  }
  if (!IsSessionStoreKey(state_->storeKey, session)) return BeginSessionLogbook();
  if (!session.chainEndChecked) return ContinueAfterSetAside();
  return kx::Status::OK();
}

void SealService::PrepareChain() {
  AssertLocked();
  if (!settings().Seal) {
    RecordSealingOff();
    return;
  }
  if (!host_.Session() || !host_.Session()->connection) return;
  ChainForSession();
}

void SealService::RecordSealingOff() {
  AssertLocked();
  // One stat per unsealed entry (about 0.05 of a server store's unsealed
  // rate, docs/performance.md): while the lock file is as it was at the
  // last look, no one has sealed since.
  const std::string keyPath = kx::Utf16ToUtf8(settings().SealKeyFile);
  if (offSeen_ == TurnFileState(keyPath)) return;
  if (kx::Env::Default()->FileExists(keyPath) && ChainReady() && !state_->storeKey.empty()) {
    bool paused = false;
    if (!ChainEndsPaused(&paused).ok()) {
      ReportOnce("the Seals table cannot be read");
    } else if (!paused && AppendSealingSwitch(RecordKind::kSealingOff).ok() &&
               EndEpoch(seal::EpochEndReason::kStop).ok()) {
      ReportText(1,
                 "sealing: switched off; entries are stored unsealed from now on, and the "
                 "chain records it");
    }
  }
  // No epoch runs while sealing is off: the turn goes with the chain's
  // head, and nothing is left to end at the server's stop.
  if (turn_ && turn_->held()) turn_->Release();
  state_.reset();
  offSeen_ = TurnFileState(keyPath);
}

kx::Status SealService::CurrentHead(std::optional<ChainHead>* out) {
  AssertLocked();
  out->reset();
  if (!settings().Seal) return kx::Status::OK();
  const kx::Status status = LoadChain();
  if (!status.ok()) return status;
  *out = HeadOf();
  return kx::Status::OK();
}

void SealService::EndEpochIfDue() {
  AssertLocked();
  if (!state_ || !state_->sealer || !EpochDue()) return;
  // Another writer may have ended it since: the turn tells, and brings the
  // chain as it is now.
  if (ChainReady() && EpochDue()) EndEpoch(seal::EpochEndReason::kTimer);
}

void SealService::Stop() {
  AssertLocked();
  if (state_ && state_->sealer && !state_->storeKey.empty() && ChainReady() &&
      !state_->storeKey.empty()) {
    EndEpoch(seal::EpochEndReason::kStop);
  }
  // The turn's head is written from the chain as the stop left it.
  if (turn_) turn_->Forget(writer_);
  turn_.reset();
  head_.reset();
  state_.reset();
  resumed_ = false;
}

RemovalVerdict SealService::RecordRemoval(std::u16string_view key) {
  AssertLocked();
  if (!settings().Seal) return RemovalVerdict::kMayGo;
  const LogbookSettings& s = settings();
  kxdb::StoreParams params = StoreParams();
  params.databaseName = s.UseSqlServer ? s.SqlDatabaseName : std::u16string(key);
  const std::u16string tableName = s.UseSqlServer ? std::u16string(key) : std::u16string();
  const std::u16string table = SealsTableName(s.UseSqlServer, tableName);
  std::unique_ptr<kxdb::Connection> db;
  auto sealed = [&](bool* exists) {
    db.reset();
    kx::Status opened = kxdb::OpenStore(params, false, &db);
    return opened.ok() ? db->TableExists(table, exists) : opened;
  };
  bool exists = false;
  kx::Status status = sealed(&exists);
  db.reset();
  if (!status.ok()) return RemovalVerdict::kFailed;
  if (!exists) return RemovalVerdict::kMayGo;  // never sealed: nothing of the chain goes with it
  if (!LoadChain().ok()) return RemovalVerdict::kFailed;
  if (Unsealable()) return RemovalVerdict::kMayGo;  // no chain here to record it in
  if (state_->storeKey == StoreKeyOf(params.databaseName, tableName)) {
    // The chain ends there: it goes once the chain has moved on.
    return RemovalVerdict::kHoldsChainEnd;
  }
  // Opened again and read while this process holds the turn: size control
  // in another process may have recorded and removed the logbook while this
  // one waited for the turn.
  if (!sealed(&exists).ok() || !exists) return RemovalVerdict::kFailed;
  seal::LogbookRemovalRecord removal;
  status =
      ReadRemovalRecord(*db, table, s.UseSqlServer ? tableName : LogbookNameOfPath(key), &removal);
  db.reset();
  if (!status.ok()) return RemovalVerdict::kFailed;
  if (removal.records == 0) return RemovalVerdict::kMayGo;
  seal::Sealer& sealer = *state_->sealer;
  const uint64_t epoch = sealer.epoch();
  const std::string record = seal::LogbookRemovalForm(removal);
  const seal::Seal recordSeal = sealer.SealRecord(record);
  status = AppendChainRecord(RecordKind::kLogbookRemoval, epoch, record, recordSeal);
  if (!status.ok()) {
    ReportOnce("the removal of " + kx::Utf16ToUtf8(removal.name) + " cannot be sealed");
    state_.reset();
    return RemovalVerdict::kFailed;
  }
  return RemovalVerdict::kMayGo;
}

void SealService::DropChain() {
  AssertLocked();
  state_.reset();
}

void SealService::StopTimer() { timer_.reset(); }

void SealService::SetIntervalsForTesting(std::chrono::milliseconds epoch,
                                         std::chrono::milliseconds turnWait) {
  epochInterval_ = epoch;
  turnWait_ = turnWait;
}

void SealService::ReleaseTurnForTesting() {
  AssertLocked();
  if (turn_) turn_->Release();
}

void SealService::ForgetForTesting(bool newRun, bool newWriter) {
  AssertLocked();
  turn_.reset();
  state_.reset();
  head_.reset();
  keyProven_.reset();
  if (newRun) resumed_ = false;
  if (newWriter) writer_ = {};
}

}  // namespace kxls
