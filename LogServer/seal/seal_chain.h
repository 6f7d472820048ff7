// The seal chain. Every record (entries, notes, note history, logbook starts
// and removals, epoch ends) gets a seal
//
//   seal(i) = HMAC-SHA-256(key = M(e), message = seal(i-1) || canonical bytes of record i)
//
// where e is the record's epoch and seal(-1) is 32 zero bytes. A record's
// epoch is never read from the record: it is the number of epoch-end
// records before it in the chain (a chain that begins at a logbook start,
// its older logbooks removed, begins at the epoch that sealed start names,
// and its key check value proves that epoch's key). So a record that holds
// a later epoch's seal than its place in the chain fails, and since every
// epoch ends with exactly one epoch-end record, also an empty one, leaving
// out an epoch shifts every later key and fails as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"
#include "seal/canonical_form.h"
#include "seal/seal_key.h"

namespace kxls::seal {

using Seal = KeyBytes;

// HMAC-SHA-256 with a key fixed for many messages: the key's pads are
// hashed once, each seal costs only its message. Compute reuses one
// context: one thread at a time.
class RecordMac {
 public:
  explicit RecordMac(const SecretKey& macKey);
  RecordMac(const RecordMac&) = delete;
  RecordMac& operator=(const RecordMac&) = delete;
  RecordMac(RecordMac&& other) noexcept;
  RecordMac& operator=(RecordMac&& other) noexcept;
  ~RecordMac();
  Seal Compute(const Seal& previous, std::string_view record) const;

 private:
  struct State;
  State* state_;
};

// The sealing side: holds K(e) and nothing older.
class Sealer {
 public:
  // A chain continued: the current epoch's key and number, the last seal
  // and how many records the current epoch holds so far.
  Sealer(SecretKey epochKey, uint64_t epoch, const Seal& previous, int64_t recordsInEpoch);
  // A new chain at epoch 0, from the verification key (`kxlog init`).
  static Sealer NewChain(const SecretKey& verificationKey);
  Sealer(Sealer&&) noexcept = default;
  Sealer& operator=(Sealer&&) noexcept = default;
  ~Sealer();

  // Seals the next record's canonical bytes.
  Seal SealRecord(std::string_view record);
  // The chain's first record, carrying check(0).
  Seal StartChain(DATE time, std::string* record);
  // A logbook's first record: it names the previous logbook (none for the
  // first) and carries the chain's last seal, this epoch and check(epoch).
  Seal StartLogbook(std::u16string_view name, const std::optional<std::u16string>& previousName,
                    DATE time, std::string* record);
  // Ends the epoch with its epoch-end record (sealed under this epoch's
  // key), then replaces K(e) by K(e+1) and wipes K(e). The caller stores the
  // record, then writes the new key to the key file.
  Seal EndEpoch(DATE time, EpochEndReason reason, std::string* record);

  uint64_t epoch() const { return epoch_; }
  const Seal& previous() const { return previous_; }
  int64_t recordsInEpoch() const { return recordsInEpoch_; }
  const SecretKey& epochKey() const { return key_; }

 private:
  SecretKey key_;
  uint64_t epoch_;
  Seal previous_;
  int64_t recordsInEpoch_;
  std::optional<RecordMac> mac_;
};

// "chain start", "entry", "note", "note history", "epoch end", "logbook
// start", "logbook removal", "logbook set aside", "sealing switched off",
// "sealing switched on".
const char* RecordKindName(RecordKind kind);

enum class BreakKind {
  kChanged,          // a record's bytes differ from what was sealed
  kRemoved,          // records are missing inside the chain
  kInserted,         // a record that was never sealed sits in the chain
  kReordered,        // sealed records in another order
  kTruncated,        // the newest records or epochs are missing
  kLogbookMissing,   // a logbook is gone without a removal record
  kLaterKey,         // sealed with a later epoch's key than its place allows
  kEpochSealMissing, // an epoch's end record (and with it the epoch) is missing
  kForked,           // the chain differs from a head it was known to have
};
// "changed", "removed", ..., "re-sealed with a later key", "epoch seal
// missing", "forked".
const char* BreakKindName(BreakKind kind);

struct ChainBreak {
  BreakKind kind;
  uint64_t index = 0;        // position in the sequence given to the verifier, from 0
  RecordKind recordKind{};   // of the record at index (when there is one)
  uint64_t epoch = 0;        // the epoch the chain was in there
  std::u16string logbook;    // the logbook the chain was in there
  std::string detail;
};

// A place the chain is known to have reached: a head an auditor kept (a
// witness), the head the seal chain's lock file holds, or the epoch of the
// sealing key file. The chain must reach it and, where its seal is known,
// hold that seal there; else its end was cut or its history rewritten.
struct Waypoint {
  std::string source;        // names it in the report
  uint64_t epoch = 0;        // the open epoch at that head
  int64_t records = 0;       // records sealed in that epoch up to it
  std::optional<Seal> seal;  // the last seal there; empty: the place alone
};

enum class WaypointResult {
  kReached,      // the chain holds it (its seal, where one is known)
  kForked,       // the chain passed its place with another seal
  kBeyondEnd,    // the chain ends before it: truncated
  kRemoved,      // it lies in a part removed by size control or set aside
  kBeforeChain,  // it lies before the chain's first logbook (older ones removed)
};
// "reached", "forked", "beyond the end", "in a removed part", "before the chain".
const char* WaypointResultName(WaypointResult result);

struct VerifyOptions {
  // Null: the chain's consistency only (structure, counts, links between
  // logbooks); no seal is checked.
  const SecretKey* verificationKey = nullptr;
  // The time of verification (UTC DATE); 0 leaves out the check of the
  // newest epoch seal's age.
  DATE now = 0;
  // A running server ends an epoch at least every 15 minutes; one minute
  // more is allowed for a slow write.
  DATE maxEpochAge = 16.0 / (24 * 60);
  // How many epochs after the due one are tried before a seal is called
  // changed instead of re-sealed with a later key (only on a failure).
  uint64_t laterKeySearch = 100000;
  // One logbook's part of the chain alone: a beginning at a logbook start
  // that names a previous logbook needs no removal record of it (that
  // logbook is outside what is verified). Its key check value still proves
  // the epoch's key, and every seal is checked as in the whole chain.
  bool logbookAlone = false;
  // Heads the chain must reach (whole chain only); a failing one is a
  // break after the chain's last record when nothing broke before.
  std::vector<Waypoint> waypoints;
};

struct VerifyReport {
  enum class Outcome {
    kIntact,      // every seal checked and right
    kConsistent,  // no key: the structure holds; seals not checked
    kBroken,
    kWrongKey,    // the chain's key check value does not belong to this key
  };
  Outcome outcome = Outcome::kIntact;
  uint64_t records = 0;      // all records, epoch ends included
  uint64_t epochs = 0;       // closed epochs (epoch-end records)
  uint64_t logbooks = 0;     // logbook starts
  uint64_t openRecords = 0;  // records after the last epoch-end record
  DATE lastEpochEnd = 0;     // time of the newest epoch-end record (0: none)
  bool stopped = false;      // the newest epoch ended with a stop of the server
  uint64_t firstEpoch = 0;   // > 0: the chain begins at a logbook start, older ones removed
  std::vector<std::u16string> removedLogbooks;  // by size control, with their records
  // Logbook files found damaged and set aside with the chain's end in them:
  // their part of the chain lies outside what is verified.
  struct SetAside {
    std::u16string logbook, file;
    int64_t uncounted = 0;  // records of its last epoch that no epoch seal counts
    KeyBytes lastSeal{};    // the chain's last seal in it, as its writer knew it
  };
  std::vector<SetAside> setAside;
  bool beginsAfterSetAside = false;  // firstEpoch > 0 because the part before was set aside
  // Stretches with sealing switched off, as the chain records them: the
  // entries stored meanwhile carry no seal, and nothing vouches for them.
  struct Pause {
    SealingSwitchRecord off;
    std::optional<SealingSwitchRecord> on;  // empty: still off (or on again without its record)
    std::u16string logbook;                 // where the chain was when it was switched off
    uint64_t epoch = 0;                     // the epoch its off record closes
    uint64_t unsealedEntries = 0;           // entries without a seal in the chain meanwhile
  };
  std::vector<Pause> pauses;
  std::optional<ChainBreak> firstBreak;
  // Where the chain ends: its open epoch, the records sealed in it and the
  // last seal (the head a witness keeps).
  uint64_t endEpoch = 0;
  int64_t endRecords = 0;
  Seal lastSeal{};
  std::vector<WaypointResult> waypoints;  // one per VerifyOptions::waypoints
  std::string Describe() const;
};

// Consumes a chain's records in order and reports whether it is intact, or
// its first break with its kind and position. Memory stays small: it holds
// only a few records after a failing seal, to tell the kinds apart.
class ChainVerifier {
 public:
  explicit ChainVerifier(const VerifyOptions& options);
  ~ChainVerifier();
  void Add(std::string_view record, const Seal& seal);
  VerifyReport Finish();

 private:
  struct Item {
    std::string bytes;
    Seal seal;
    uint64_t index;
  };
  bool done() const { return report_.firstBreak.has_value() || wrongKey_; }
  void Process(std::string_view record, const Seal& seal, uint64_t index);
  bool Begin(std::string_view record, uint64_t index);
  bool Resume(std::string_view record, uint64_t index);
  bool CrossGap(const LogbookStartRecord& start, uint64_t index);
  bool EndsUnsealedEpoch(const LogbookStartRecord& start) const;
  void Accept(std::string_view record, const Seal& seal, uint64_t index);
  void AfterEpochEnd(const EpochEndRecord& end, uint64_t index);
  void EnterEpoch(uint64_t epoch);
  void Break(BreakKind kind, uint64_t index, RecordKind recordKind, std::string detail);
  void Diagnose();
  bool MacMatches(const RecordMac& mac, const Seal& previous, const Item& item) const;
  bool AfterHere(const Waypoint& w) const;
  void PassWaypoints();
  void SkipWaypoints(uint64_t toEpoch, WaypointResult as);
  void FinishWaypoints();

  VerifyOptions options_;
  bool keyed_;
  SecretKey verificationKey_;
  SecretKey epochKey_;
  std::optional<RecordMac> mac_;
  uint64_t epoch_ = 0;
  bool started_ = false;
  bool wrongKey_ = false;
  Seal previous_{};
  uint64_t next_ = 0;  // index of the next record given
  int64_t inEpoch_ = 0;
  bool leftByPageOut_ = false;  // the last record accepted ended its epoch by a page-out
  // From a sealing-off record to the first sealed entry or note after it:
  // entries without a seal there were stored while sealing was off.
  bool paused_ = false;
  std::optional<std::u16string> logbook_;
  DATE chainTime_ = 0;
  // The logbook before the chain's first one, when the chain begins at a
  // logbook start: a removal record must account for it.
  std::optional<LogbookRemovalRecord> needRemoval_;
  uint64_t needRemovalIndex_ = 0;
  uint64_t firstEpoch_ = 0;
  std::u16string firstLogbook_;
  // Parts of the chain left out between two logbooks (a logbook with
  // several parts removed by size control, one of them between logbooks
  // that stay): a removal record must account for each, with the seal the
  // part followed and its last seal. Until then each is a logbook missing.
  struct Gap {
    std::u16string name;
    Seal after;
    Seal last;
    ChainBreak missing;
  };
  std::vector<Gap> gaps_;
  // A record whose seal failed while the next ones chain on from it: changed,
  // or records before it removed; the epoch's end record, which counts the
  // epoch's records, tells which.
  std::optional<ChainBreak> suspect_;
  // Records held after a failing seal, the failing one first.
  std::vector<Item> held_;
  Seal heldPrevious_{};
  // Per option waypoint: its result once known.
  std::vector<std::optional<WaypointResult>> waypoints_;
  VerifyReport report_;
};

}  // namespace kxls::seal
