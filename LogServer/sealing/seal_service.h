// The seal service: the one owner of this server's part in the seal chain
// (docs/sealing.md). With the Seal setting on, every entry is stored
// together with its seal, in one transaction, in the logbook's Seals table
// (sealing/seals_table.h); the chain's own records (its start, logbook
// starts, epoch ends, removals, set-asides, sealing switched off and on)
// are sealed between them. The processes of a project write the chain in
// turns (sealing/seal_turn.h); an epoch ends at least every epoch interval,
// also while nothing is logged.
//
// Locking: every member runs under LogbookLock() (asserted), the one lock
// that also guards the session and the settings it reads; the epoch timer's
// task only tries that lock. The state below is the service's own: nothing
// else reads or changes it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kx/env.h"
#include "history/file_index.h"
#include "kx/types.h"
#include "logbook/entry_sealer.h"
#include "seal/seal_chain.h"
#include "sealing/seal_turn.h"
#include "store/store.h"

namespace kxls {

class EpochTimer;
struct LogbookSession;
struct LogbookSettings;

// A running server ends an epoch at least this often, also when nothing
// is logged.
inline constexpr std::chrono::minutes kSealEpochInterval{15};

// A sealed write waits this long for another process's turn on the chain
// before it fails (nothing stored, reported).
inline constexpr std::chrono::seconds kSealTurnWait{30};

// What the seal service needs of the server it works for.
class SealHost {
 public:
  virtual const LogbookSettings& Settings() const = 0;
  // The open session of the current logbook; null while it is closed.
  virtual LogbookSession* Session() = 0;
  // The project's logbooks in the settings' store, oldest first: the
  // files the index lists (their paths) or the server store's logbook
  // tables (their names).
  virtual kx::Status ListLogbooks(std::vector<std::u16string>* out) = 0;

  // What verification reads of the server, all under the Logbook lock.
  // The current logbook's client name; empty when there is none.
  virtual std::u16string CurrentLogbookName() const = 0;
  // The client names of the indexed logbooks, in index order, after a
  // refresh of the index.
  virtual std::vector<std::u16string> IndexedLogbookNames() = 0;
  // Whether a client's logbook name may name a logbook; a refused one is
  // reported with what (the caller's operation).
  virtual bool IsClientLogbookName(std::u16string_view name, const char* what) const = 0;
  // The index key of a client name: a file store's path, else the name.
  virtual std::u16string IndexKeyOf(std::u16string_view name) const = 0;
  // A file's entry in the logbook index; nothing when it has none.
  virtual std::optional<LogFileIndexEntry> IndexEntryOf(const std::u16string& key) const = 0;

 protected:
  ~SealHost() = default;
};

class SealService final : public EntrySealer {
 public:
  // host: outlives the service.
  explicit SealService(SealHost& host);
  // Stops the epoch timer; the process's turn (shared by every server of
  // the process) no longer asks this service for the chain's head.
  ~SealService();
  SealService(const SealService&) = delete;
  SealService& operator=(const SealService&) = delete;

  // Inserts the entry row (a value for each of the session's insertColumns)
  // and its seal in one transaction; inside a batch, under a savepoint of
  // the batch's transaction. The first sealed entry of a logbook loads the
  // chain (key file, Seals table) and, for a new logbook, seals its start
  // (and, after a page-out, ends the epoch in the previous logbook first).
  // A failure leaves neither the entry nor its seal and drops the chain in
  // memory, which the next entry loads again. *unsealable set, nothing
  // stored: no chain can begin in this store (the key file is past its
  // first epoch and no logbook here is sealed); the caller stores the entry
  // unsealed. REQUIRES: the session open.
  kx::Status InsertEntry(const kxdb::Row& row, bool* unsealable) override;

  // Loads the chain for the open session before a batch's transaction
  // begins, so that the batch holds nothing but entries and their seals.
  // With Seal off: RecordSealingOff.
  void PrepareChain() override;

  // With Seal off, before an entry is stored unsealed: a project whose
  // chain goes on (its key file is there) gets the record that sealing is
  // switched off (when, by which account, on which machine), sealed at the
  // chain's end and followed by the epoch's stop seal, unless the chain
  // already ends so. Looked at again only after another writer took a turn
  // on the chain. The first sealed write after Seal is on again records
  // that it is on (the verifier reports the stretch between). Failures are
  // reported; the entry is stored unsealed all the same. REQUIRES: no
  // batch open.
  void RecordSealingOff() override;

  // Where the chain ends now, loaded as the next write would continue it
  // (the turn taken, so no other process's write is half done); none when
  // Seal is off, or nothing is sealed in this store yet. REQUIRES: no batch
  // open.
  kx::Status CurrentHead(std::optional<ChainHead>* out);
  // The server, as verification reads it.
  SealHost& host() { return host_; }

  // Ends the open epoch (reason timer) when it began an epoch interval ago
  // or earlier. Does nothing while no chain is loaded. REQUIRES: no batch
  // open.
  void EndEpochIfDue();

  // The server stops: the open epoch ends with a stop seal, and the chain
  // is dropped from memory (the next start loads it again). REQUIRES: no
  // batch open.
  void Stop() override;

  // Size control is about to remove a logbook (key: a file's path, a server
  // logbook's name). When it holds seals, its removal record (name, range,
  // number of records, last seal) is sealed at the chain's end first.
  // REQUIRES: no batch open.
  RemovalVerdict RecordRemoval(std::u16string_view key) override;

  // What was sealed in memory did not reach the store (a batch rolled
  // back, a connection lost): the next write loads the chain again.
  void DropChain() override;

  // The seals of a notes transaction (sealing/note_sealer.h).
  std::unique_ptr<NoteSeals> SealNotes(std::u16string_view databaseName) override;

  // Stops the epoch timer, whose task takes LogbookLock(): called without
  // that lock, before the server's exit takes it.
  void StopTimer();

  // Tests: the intervals; the turn given up;
  // nothing of the chain in memory and the turn closed, and with newRun as
  // a new run finds it (its first load ends an epoch left open), with
  // newWriter as another writer.
  void SetIntervalsForTesting(std::chrono::milliseconds epoch, std::chrono::milliseconds turnWait);
  void ReleaseTurnForTesting();
  void ForgetForTesting(bool newRun, bool newWriter);

 private:
  friend class NoteSealer;
  struct ChainEnd;

  // The chain as this server holds it between entries.
  struct State {
    std::optional<seal::Sealer> sealer;
    std::u16string storeKey;     // the session's store and table the chain's end is in
    std::u16string logbookName;  // that logbook's name, as its logbook start gives it
    kxdb::StoreParams params;    // how to reach that logbook's store again
    std::u16string table;        // its Seals table
    std::chrono::steady_clock::time_point epochStarted;  // when the open epoch began here
    bool unsealed = false;  // no chain can begin in this store: entries go unsealed
  };

  // Loading, the turn and the key (seal_service.cc). A chain that cannot
  // begin in this store (Unsealable) loads as OK: entries go unsealed.
  kx::Status LoadChain();
  bool Unsealable() const { return state_ && state_->unsealed; }
  // The chain loaded, and one to seal in.
  bool ChainReady() { return LoadChain().ok() && !Unsealable(); }
  kx::Status HoldTurn();
  bool LoadChainFromHead(const ChainHead& head);
  kx::Status FindChainEnd(std::optional<ChainEnd>* out);
  template <typename Check>
  bool KeyProven(uint64_t epoch, const seal::SecretKey& key, Check check);
  bool WriteKeyFile(uint64_t epoch, const seal::SecretKey& key,
                    const std::optional<seal::Seal>& anchor);
  kx::Status ResumeIfPaused();
  kx::Status ChainEndsPaused(bool* paused);
  std::optional<ChainHead> HeadOf() const;
  void StartEpochTimer();
  // The chain's own records.
  kx::Status ChainForSession();
  kx::Status BeginSessionLogbook();
  kx::Status ContinueAfterSetAside();
  void Adopt(State& state);
  bool EpochDue() const;
  kx::Status EndEpoch(seal::EpochEndReason reason);
  kx::Status AppendSealingSwitch(seal::RecordKind kind);
  kx::Status AppendChainRecord(seal::RecordKind kind, uint64_t epoch, const std::string& record,
                               const seal::Seal& s);
  void ReportOnce(const std::string& what);
  void AssertLocked() const;

  // The settings of the host, through which every store is reached.
  const LogbookSettings& settings() const { return host_.Settings(); }
  kxdb::StoreParams StoreParams() const;

  SealHost& host_;
  // Null until the first sealed entry and after a failed one, which makes
  // the next load it again from the key file and the Seals table.
  std::unique_ptr<State> state_;
  bool resumed_ = false;  // this run has loaded the chain once
  // This process's turn on the chain between the processes of the project,
  // opened at the first load, and the SealKeyFile setting it was opened
  // for; this server's identity as a writer of the chain; and where the
  // chain ends when another writer moved it on since this one's last turn
  // (for the next load).
  std::shared_ptr<SealTurn> turn_;
  std::u16string turnKeyFile_;
  std::array<uint8_t, 16> writer_{};
  std::optional<ChainHead> head_;
  // The sealing key (its epoch and check value) last found to belong to
  // the chain; another key is checked against the chain's end first.
  std::optional<std::pair<uint64_t, std::array<uint8_t, 32>>> keyProven_;
  // Ends epochs while nothing is logged and gives the turn up when idle;
  // started by the first load of the chain.
  std::unique_ptr<EpochTimer> timer_;
  std::chrono::milliseconds epochInterval_{kSealEpochInterval};
  // How long a sealed write waits for another process's turn on the chain.
  std::chrono::milliseconds turnWait_{kSealTurnWait};
  // With Seal off: the chain's lock file as it was when this server last
  // made sure the chain records that sealing is off.
  std::optional<kx::Env::FileStat> offSeen_;
  std::string errorReported_;  // the last sealing failure reported (once each)
};

}  // namespace kxls
