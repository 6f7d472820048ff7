#include "seal/seal_chain.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "kx/utf.h"

namespace kxls::seal {
namespace {

// Records held after a failing seal before its kind is decided: enough to
// see an inserted or moved record and where the chain resumes.
constexpr size_t kHeldRecords = 9;

constexpr Seal kZeroSeal{};

bool SameSeal(const Seal& a, const Seal& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

RecordKind KindOf(std::string_view record) {
  return record.empty() ? RecordKind{} : static_cast<RecordKind>(record[0]);
}

std::string U8(std::u16string_view s) { return kx::Utf16ToUtf8(s); }

// The detail of a logbook start whose previous logbook is not there.
std::string GoneWithoutRemoval(std::u16string_view previous, std::u16string_view start) {
  return "logbook \"" + U8(previous) + "\" before \"" + U8(start) +
         "\" is gone without a removal record";
}

}  // namespace

const char* RecordKindName(RecordKind kind) {
  switch (kind) {
    case RecordKind::kChainStart: return "chain start";
    case RecordKind::kEntryIdentifiers:
    case RecordKind::kEntryNames: return "entry";
    case RecordKind::kNote: return "note";
    case RecordKind::kNoteHistory: return "note history";
    case RecordKind::kEpochEnd: return "epoch end";
    case RecordKind::kLogbookStart: return "logbook start";
    case RecordKind::kLogbookRemoval: return "logbook removal";
    case RecordKind::kLogbookSetAside: return "logbook set aside";
    case RecordKind::kSealingOff: return "sealing switched off";
    case RecordKind::kSealingOn: return "sealing switched on";
  }
  return "unknown record";
}

// OpenSSL computes the HMAC with the CPU's SHA extensions where it has them
// (about three times libsodium's portable SHA-256 on an entry); libsodium's
// state, keyed alike, computes the same HMAC wherever OpenSSL cannot.
struct RecordMac::State {
  EVP_MAC_CTX* ctx = nullptr;
  crypto_auth_hmacsha256_state hmac;
};

namespace {

EVP_MAC_CTX* NewOpensslHmac(const SecretKey& macKey) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  EVP_MAC_free(mac);  // the context holds its own reference
  if (ctx == nullptr) return nullptr;
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, macKey.bytes().data(), kKeyBytes, params) != 1) {
    EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

RecordMac::RecordMac(const SecretKey& macKey) : state_(new State) {
  SodiumReady();
  crypto_auth_hmacsha256_init(&state_->hmac, macKey.bytes().data(), kKeyBytes);
  state_->ctx = NewOpensslHmac(macKey);
}

RecordMac::RecordMac(RecordMac&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

RecordMac& RecordMac::operator=(RecordMac&& other) noexcept {
  if (this != &other) {
    this->~RecordMac();
    state_ = std::exchange(other.state_, nullptr);
  }
  return *this;
}

RecordMac::~RecordMac() {
  if (state_ == nullptr) return;
  EVP_MAC_CTX_free(state_->ctx);  // cleanses the keyed digests
  sodium_memzero(state_, sizeof *state_);
  delete state_;
  state_ = nullptr;
}

Seal RecordMac::Compute(const Seal& previous, std::string_view record) const {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  Seal out;
  size_t length = 0;
  // A null key restarts the context from the pads hashed at construction.
  if (state_->ctx != nullptr && EVP_MAC_init(state_->ctx, nullptr, 0, nullptr) == 1 &&
      EVP_MAC_update(state_->ctx, previous.data(), previous.size()) == 1 &&
      EVP_MAC_update(state_->ctx, bytes, record.size()) == 1 &&
      EVP_MAC_final(state_->ctx, out.data(), &length, out.size()) == 1 &&
      length == out.size()) {
    return out;
  }
  crypto_auth_hmacsha256_state s = state_->hmac;
  crypto_auth_hmacsha256_update(&s, previous.data(), previous.size());
  crypto_auth_hmacsha256_update(&s, bytes, record.size());
  crypto_auth_hmacsha256_final(&s, out.data());
  sodium_memzero(&s, sizeof s);
  return out;
}

// ---------------------------------------------------------------- Sealer

Sealer::Sealer(SecretKey epochKey, uint64_t epoch, const Seal& previous, int64_t recordsInEpoch)
    : key_(std::move(epochKey)),
      epoch_(epoch),
      previous_(previous),
      recordsInEpoch_(recordsInEpoch) {
  mac_.emplace(RecordMacKey(key_));
}

Sealer Sealer::NewChain(const SecretKey& verificationKey) {
  return Sealer(FirstEpochKey(verificationKey), 0, kZeroSeal, 0);
}

Sealer::~Sealer() = default;

Seal Sealer::SealRecord(std::string_view record) {
  previous_ = mac_->Compute(previous_, record);
  ++recordsInEpoch_;
  return previous_;
}

Seal Sealer::StartChain(DATE time, std::string* record) {
  *record = ChainStartForm({1, KeyCheckValue(key_), time});
  return SealRecord(*record);
}

Seal Sealer::StartLogbook(std::u16string_view name,
                          const std::optional<std::u16string>& previousName, DATE time,
                          std::string* record) {
  LogbookStartRecord r;
  r.name = std::u16string(name);
  r.previousName = previousName;
  if (previousName) r.previousLastSeal = previous_;
  r.epoch = static_cast<int64_t>(epoch_);
  r.time = time;
  r.keyCheck = KeyCheckValue(key_);
  *record = LogbookStartForm(r);
  return SealRecord(*record);
}

Seal Sealer::EndEpoch(DATE time, EpochEndReason reason, std::string* record) {
  *record = EpochEndForm({static_cast<int64_t>(epoch_), time, recordsInEpoch_, reason});
  previous_ = mac_->Compute(previous_, *record);
  EvolveKey(&key_, epoch_ + 1);
  ++epoch_;
  recordsInEpoch_ = 0;
  mac_.emplace(RecordMacKey(key_));
  return previous_;
}

// ---------------------------------------------------------- the verifier

const char* BreakKindName(BreakKind kind) {
  switch (kind) {
    case BreakKind::kChanged: return "changed";
    case BreakKind::kRemoved: return "removed";
    case BreakKind::kInserted: return "inserted";
    case BreakKind::kReordered: return "reordered";
    case BreakKind::kTruncated: return "truncated";
    case BreakKind::kLogbookMissing: return "logbook missing";
    case BreakKind::kLaterKey: return "re-sealed with a later key";
    case BreakKind::kEpochSealMissing: return "epoch seal missing";
    case BreakKind::kForked: return "forked";
  }
  return "broken";
}

const char* WaypointResultName(WaypointResult result) {
  switch (result) {
    case WaypointResult::kReached: return "reached";
    case WaypointResult::kForked: return "forked";
    case WaypointResult::kBeyondEnd: return "beyond the end";
    case WaypointResult::kRemoved: return "in a removed part";
    case WaypointResult::kBeforeChain: return "before the chain";
  }
  return "?";
}

std::string VerifyReport::Describe() const {
  std::string counts = std::to_string(records) + " records, " + std::to_string(epochs) +
                       " epochs, " + std::to_string(logbooks) + " logbooks";
  if (openRecords > 0) {
    counts += "; " + std::to_string(openRecords) +
              " records after the newest epoch seal (covered once their epoch ends)";
  }
  if (stopped && openRecords == 0) counts += "; the server stopped after the newest epoch";
  if (firstEpoch > 0) {
    counts += "; the chain begins at epoch " + std::to_string(firstEpoch) +
              (beginsAfterSetAside ? " (after a logbook set aside)" : " (older logbooks removed)");
  }
  for (const Pause& p : pauses) {
    counts += "; sealing was switched off " + (p.on ? "and on again " : std::string()) +
              "(" + std::to_string(p.unsealedEntries) + " entries stored unsealed in the chain's logbooks)";
  }
  for (const SetAside& a : setAside) {
    counts += "; logbook \"" + U8(a.logbook) + "\" was found damaged and set aside as \"" +
              U8(a.file) + "\": its part of the chain is verified only where that file still reads back";
  }
  switch (outcome) {
    case Outcome::kIntact: return "intact: " + counts + ", every seal checked";
    case Outcome::kConsistent:
      return "consistent, seals not checked (no verification key: structure, counts and "
             "links only): " + counts;
    case Outcome::kWrongKey: return "cannot verify with this key";
    case Outcome::kBroken: break;
  }
  if (!firstBreak) return "broken";
  const ChainBreak& b = *firstBreak;
  std::string s = std::string("broken: ") + BreakKindName(b.kind) +
                  (b.recordKind == RecordKind{} ? " after the last record, " : " at record ") +
                  std::to_string(b.index) + " (" +
                  (b.recordKind == RecordKind{} ? "end of chain" : RecordKindName(b.recordKind));
  if (!b.logbook.empty()) s += ", logbook \"" + U8(b.logbook) + "\"";
  s += ", epoch " + std::to_string(b.epoch) + ")";
  if (!b.detail.empty()) s += ": " + b.detail;
  return s;
}

ChainVerifier::ChainVerifier(const VerifyOptions& options)
    : options_(options), keyed_(options.verificationKey != nullptr) {
  if (keyed_) {
    SodiumReady();
    verificationKey_ = SecretKey(options.verificationKey->bytes());
  }
  options_.verificationKey = nullptr;  // the verifier keeps its own copy only
  if (options_.logbookAlone) options_.waypoints.clear();
  waypoints_.resize(options_.waypoints.size());
}

ChainVerifier::~ChainVerifier() = default;

void ChainVerifier::EnterEpoch(uint64_t epoch) {
  if (keyed_) {
    if (started_ && epoch == epoch_ + 1) {
      EvolveKey(&epochKey_, epoch);
    } else {
      epochKey_ = EpochKeyFromVerificationKey(verificationKey_, epoch);
    }
    mac_.emplace(RecordMacKey(epochKey_));
  }
  epoch_ = epoch;
}

void ChainVerifier::Break(BreakKind kind, uint64_t index, RecordKind recordKind,
                          std::string detail) {
  if (done()) return;
  if (suspect_) {  // an earlier failing record is the first break
    report_.firstBreak = std::move(*suspect_);
    suspect_.reset();
    return;
  }
  ChainBreak b;
  b.kind = kind;
  b.index = index;
  b.recordKind = recordKind;
  b.epoch = epoch_;
  b.logbook = logbook_.value_or(u"");
  b.detail = std::move(detail);
  report_.firstBreak = std::move(b);
}

bool ChainVerifier::MacMatches(const RecordMac& mac, const Seal& previous, const Item& item) const {
  return SameSeal(mac.Compute(previous, item.bytes), item.seal);
}

void ChainVerifier::Add(std::string_view record, const Seal& seal) {
  Process(record, seal, next_++);
}

// The first record fixes the epoch and the key: a chain start (epoch 0) or a
// logbook start whose older logbooks were removed (its own epoch). Its key
// check value tells a wrong verification key from a broken chain.
bool ChainVerifier::Begin(std::string_view record, uint64_t index) {
  const RecordKind kind = KindOf(record);
  uint64_t epoch = 0;
  KeyBytes check{};
  if (kind == RecordKind::kChainStart) {
    ChainStartRecord r;
    if (!ParseChainStart(record, &r)) {
      Break(BreakKind::kChanged, index, kind, "the chain start is not well formed");
      return false;
    }
    check = r.keyCheck;
    chainTime_ = r.time;
    previous_ = kZeroSeal;
  } else if (kind == RecordKind::kLogbookStart) {
    LogbookStartRecord r;
    if (!ParseLogbookStart(record, &r) || r.epoch < 0) {
      Break(BreakKind::kChanged, index, kind, "the logbook start is not well formed");
      return false;
    }
    epoch = static_cast<uint64_t>(r.epoch);
    firstEpoch_ = epoch;
    firstLogbook_ = r.name;
    check = r.keyCheck;
    chainTime_ = r.time;
    // Only the chain start begins a chain from nothing; a logbook start
    // that names no previous logbook first would let anyone who holds a
    // key begin a new chain and drop the old one.
    if (!r.previousName || !r.previousLastSeal) {
      Break(BreakKind::kRemoved, index, kind,
            "the chain's beginning is missing (its first logbook start names no previous "
            "logbook)");
      return false;
    }
    previous_ = *r.previousLastSeal;
    if (!options_.logbookAlone) {
      LogbookRemovalRecord need;
      need.name = *r.previousName;
      need.lastSeal = previous_;
      needRemoval_ = std::move(need);
      needRemovalIndex_ = index;
    }
  } else {
    Break(BreakKind::kRemoved, index, kind,
          "the chain's beginning is missing (it must begin with a chain start or a logbook "
          "start)");
    return false;
  }
  EnterEpoch(epoch);
  started_ = true;
  report_.firstEpoch = epoch;
  for (size_t i = 0; i < waypoints_.size(); ++i) {
    if (!waypoints_[i] && options_.waypoints[i].epoch < epoch) {
      waypoints_[i] = WaypointResult::kBeforeChain;
    }
  }
  PassWaypoints();  // the seal the chain's first record follows
  if (keyed_ && !SameSeal(KeyCheckValue(epochKey_), check)) {
    wrongKey_ = true;
    return false;
  }
  return true;
}

// A logbook start that follows a logbook not in the chain given: a part of
// the chain between the logbook it ended and this start is gone. That is
// sound only as a removal by size control, whose record must account for
// the part later on (Finish reports it otherwise). The chain goes on from
// the start, in its epoch; at least the part's own epoch end lies between.
bool ChainVerifier::CrossGap(const LogbookStartRecord& start, uint64_t index) {
  if (options_.logbookAlone || !start.previousName || !start.previousLastSeal ||
      start.epoch < 0 || static_cast<uint64_t>(start.epoch) <= epoch_) {
    return false;
  }
  Gap g;
  g.name = *start.previousName;
  g.after = previous_;
  g.last = *start.previousLastSeal;
  g.missing.kind = BreakKind::kLogbookMissing;
  g.missing.index = index;
  g.missing.recordKind = RecordKind::kLogbookStart;
  g.missing.epoch = epoch_;
  g.missing.logbook = logbook_.value_or(u"");
  g.missing.detail = GoneWithoutRemoval(g.name, start.name);
  gaps_.push_back(std::move(g));
  // The part's last epoch seal went with it; the start, sealed right after
  // that seal, vouches for its time, so the age of the newest epoch seal is
  // not counted from an older one.
  report_.lastEpochEnd = std::max(report_.lastEpochEnd, start.time);
  chainTime_ = std::max(chainTime_, start.time);
  SkipWaypoints(static_cast<uint64_t>(start.epoch), WaypointResult::kRemoved);
  EnterEpoch(static_cast<uint64_t>(start.epoch));
  inEpoch_ = 0;
  previous_ = *start.previousLastSeal;
  logbook_ = start.previousName;
  return true;
}

// A start in a later epoch that follows the chain's last record directly:
// the logbook it names was set aside as damaged while that record's epoch
// was open, so no epoch seal could end it. Only a set-aside record accounts
// for that (a gap that nothing accounts for is reported at the end).
bool ChainVerifier::EndsUnsealedEpoch(const LogbookStartRecord& start) const {
  return start.previousName && start.previousName == logbook_ && start.previousLastSeal &&
         SameSeal(*start.previousLastSeal, previous_) && start.epoch >= 0 &&
         static_cast<uint64_t>(start.epoch) > epoch_;
}

// One logbook alone may hold several parts of the chain: the chain left it
// for another logbook and came back (its name recurred). A start of the
// same logbook after another one resumes the chain there, as the first
// start began it: the records between are outside what is verified, and the
// start's key check value proves its epoch's key.
bool ChainVerifier::Resume(std::string_view record, uint64_t index) {
  LogbookStartRecord r;
  if (report_.records == 0 || !ParseLogbookStart(record, &r) || !logbook_ ||
      r.name != *logbook_ || !r.previousName || *r.previousName == *logbook_ ||
      !r.previousLastSeal) {
    return true;  // no return to this logbook: verified as any record
  }
  // The chain left the logbook by a page-out, whose epoch end counts the
  // part's last records: without it a part's end could be cut unseen.
  if (!leftByPageOut_) {
    Break(BreakKind::kRemoved, index, RecordKind::kLogbookStart,
          "the logbook's earlier part does not end with its page-out: its last records are "
          "missing");
    return false;
  }
  if (r.epoch < 0 || static_cast<uint64_t>(r.epoch) < epoch_) {
    Break(BreakKind::kChanged, index, RecordKind::kLogbookStart,
          "the logbook start names an earlier epoch than the chain is in");
    return false;
  }
  if (static_cast<uint64_t>(r.epoch) != epoch_) {
    EnterEpoch(static_cast<uint64_t>(r.epoch));
    inEpoch_ = 0;
  }
  if (keyed_ && !SameSeal(KeyCheckValue(epochKey_), r.keyCheck)) {
    Break(BreakKind::kChanged, index, RecordKind::kLogbookStart,
          "the logbook start's key check value is not its epoch's");
    return false;
  }
  previous_ = *r.previousLastSeal;
  logbook_ = r.previousName;  // the start then links as it does in the whole chain
  return true;
}

void ChainVerifier::Process(std::string_view record, const Seal& seal, uint64_t index) {
  if (done()) return;
  if (!held_.empty()) {
    held_.push_back({std::string(record), seal, index});
    if (held_.size() >= kHeldRecords) Diagnose();
    return;
  }
  if (!started_ && !Begin(record, index)) return;
  const RecordKind kind = KindOf(record);
  const bool entry = kind == RecordKind::kEntryIdentifiers || kind == RecordKind::kEntryNames;
  // Stored while sealing was off, as the chain records: not in the chain,
  // counted in the stretch.
  if (paused_ && entry && SameSeal(seal, kZeroSeal)) {
    ++report_.pauses.back().unsealedEntries;
    return;
  }
  if (options_.logbookAlone && KindOf(record) == RecordKind::kLogbookStart &&
      !Resume(record, index)) {
    return;
  }
  // Without the key no seal is checked, but an entry that has none at all
  // (written while sealing was off, or added by hand) is seen by that.
  if (!keyed_ && SameSeal(seal, kZeroSeal) && entry) {
    Break(BreakKind::kInserted, index, kind, "an entry without a seal in the chain");
    return;
  }
  if (keyed_ && !SameSeal(mac_->Compute(previous_, record), seal)) {
    heldPrevious_ = previous_;
    held_.push_back({std::string(record), seal, index});
    return;
  }
  Accept(record, seal, index);
}

void ChainVerifier::Accept(std::string_view record, const Seal& seal, uint64_t index) {
  const RecordKind kind = KindOf(record);
  const bool first = report_.records == 0;
  ++report_.records;
  leftByPageOut_ = false;
  switch (kind) {
    case RecordKind::kChainStart:
      if (!first) Break(BreakKind::kInserted, index, kind, "a second chain start");
      ++inEpoch_;
      break;
    case RecordKind::kLogbookStart: {
      LogbookStartRecord r;
      if (!ParseLogbookStart(record, &r)) {
        Break(BreakKind::kChanged, index, kind, "the logbook start is not well formed");
        return;
      }
      // Without the key a start that names another logbook is taken as
      // crossing a removed part at once; with it, only once its seal
      // proved that (Diagnose).
      if (!first && !keyed_ && (r.previousName != logbook_ || EndsUnsealedEpoch(r))) {
        CrossGap(r, index);
      }
      if (!first) {
        if (r.previousName != logbook_) {
          Break(BreakKind::kLogbookMissing, index, kind,
                GoneWithoutRemoval(r.previousName.value_or(u""), r.name));
          return;
        }
        if (r.previousName &&
            (!r.previousLastSeal || !SameSeal(*r.previousLastSeal, previous_))) {
          Break(BreakKind::kRemoved, index, kind,
                "the last records of logbook \"" + U8(logbook_.value_or(u"")) + "\" are missing");
          return;
        }
        if (r.epoch != static_cast<int64_t>(epoch_)) {
          Break(BreakKind::kChanged, index, kind, "the logbook start names another epoch");
          return;
        }
      }
      logbook_ = r.name;
      ++report_.logbooks;
      ++inEpoch_;
      break;
    }
    case RecordKind::kEpochEnd: {
      EpochEndRecord r;
      if (!ParseEpochEnd(record, &r)) {
        Break(BreakKind::kChanged, index, kind, "the epoch end is not well formed");
        return;
      }
      previous_ = seal;
      AfterEpochEnd(r, index);
      return;
    }
    case RecordKind::kLogbookRemoval: {
      LogbookRemovalRecord r;
      if (!ParseLogbookRemoval(record, &r)) {
        Break(BreakKind::kChanged, index, kind, "the logbook removal is not well formed");
        return;
      }
      auto endsAPart = [&](const Seal& last) {
        if (SameSeal(r.lastSeal, last)) return true;
        for (const RemovedPart& p : r.parts) {
          if (SameSeal(p.lastSeal, last)) return true;
        }
        return false;
      };
      if (needRemoval_ && needRemoval_->name == r.name && endsAPart(needRemoval_->lastSeal)) {
        needRemoval_.reset();
      }
      std::erase_if(gaps_, [&](const Gap& g) {
        if (g.name != r.name) return false;
        for (const RemovedPart& p : r.parts) {
          if (SameSeal(p.previousSeal, g.after) && SameSeal(p.lastSeal, g.last)) return true;
        }
        return false;
      });
      report_.removedLogbooks.push_back(r.name);
      ++inEpoch_;
      break;
    }
    case RecordKind::kLogbookSetAside: {
      LogbookSetAsideRecord r;
      if (!ParseLogbookSetAside(record, &r)) {
        Break(BreakKind::kChanged, index, kind, "the logbook set-aside record is not well formed");
        return;
      }
      // The damaged file held the part from the seal before it to its
      // last seal, which the record names; where that part began is not
      // known to the writer, so the name and the last seal account for it.
      if (needRemoval_ && needRemoval_->name == r.name && SameSeal(needRemoval_->lastSeal, r.lastSeal)) {
        needRemoval_.reset();
        report_.beginsAfterSetAside = true;
      }
      std::erase_if(gaps_, [&](const Gap& g) { return g.name == r.name && SameSeal(g.last, r.lastSeal); });
      report_.setAside.push_back({r.name, r.file, r.records, r.lastSeal});
      ++inEpoch_;
      break;
    }
    case RecordKind::kSealingOff:
    case RecordKind::kSealingOn: {
      SealingSwitchRecord r;
      if (!ParseSealingSwitch(record, kind, &r)) {
        Break(BreakKind::kChanged, index, kind, "the sealing switch record is not well formed");
        return;
      }
      if (kind == RecordKind::kSealingOff) {
        report_.pauses.push_back({r, std::nullopt, logbook_.value_or(u""), epoch_, 0});
        paused_ = true;
      } else if (paused_) {
        report_.pauses.back().on = r;
      }
      ++inEpoch_;
      break;
    }
    case RecordKind::kEntryIdentifiers:
    case RecordKind::kEntryNames:
    case RecordKind::kNote:
    case RecordKind::kNoteHistory:
      paused_ = false;
      ++inEpoch_;
      break;
    default:
      Break(BreakKind::kChanged, index, kind, "unknown record kind");
      return;
  }
  previous_ = seal;
  PassWaypoints();
}

// Whether the waypoint lies after the chain's place (epoch_, inEpoch_).
bool ChainVerifier::AfterHere(const Waypoint& w) const {
  return w.epoch > epoch_ || (w.epoch == epoch_ && w.records > inEpoch_);
}

// The chain is at (epoch_, inEpoch_) with previous_ as its last seal: a
// waypoint of this place is held, or the chain forked from it.
void ChainVerifier::PassWaypoints() {
  for (size_t i = 0; i < waypoints_.size(); ++i) {
    const Waypoint& w = options_.waypoints[i];
    if (waypoints_[i] || !w.seal || w.epoch != epoch_ || w.records != inEpoch_) continue;
    waypoints_[i] = SameSeal(*w.seal, previous_) ? WaypointResult::kReached : WaypointResult::kForked;
  }
}

// The chain goes on at toEpoch after a part that is not in it: the
// waypoints after its place up to there lie in that part.
void ChainVerifier::SkipWaypoints(uint64_t toEpoch, WaypointResult as) {
  for (size_t i = 0; i < waypoints_.size(); ++i) {
    const Waypoint& w = options_.waypoints[i];
    if (waypoints_[i] || !w.seal) continue;
    const bool before = w.epoch < toEpoch || (w.epoch == toEpoch && w.records == 0);
    if (AfterHere(w) && before) waypoints_[i] = as;
  }
}

// The chain ended at (epoch_, inEpoch_): a waypoint still open lies beyond
// that end, or its place was passed without its seal (an epoch that ended
// before it). A position alone is reached when the chain got that far.
void ChainVerifier::FinishWaypoints() {
  for (size_t i = 0; i < waypoints_.size(); ++i) {
    const Waypoint& w = options_.waypoints[i];
    if (waypoints_[i]) continue;
    if (AfterHere(w)) {
      waypoints_[i] = WaypointResult::kBeyondEnd;
    } else {
      waypoints_[i] = w.seal ? WaypointResult::kForked : WaypointResult::kReached;
    }
  }
  report_.waypoints.clear();
  for (const auto& r : waypoints_) report_.waypoints.push_back(*r);
  for (size_t i = 0; i < waypoints_.size() && !done(); ++i) {
    const Waypoint& w = options_.waypoints[i];
    const std::string there = "epoch " + std::to_string(w.epoch) + " after " +
                              std::to_string(w.records) + " records";
    const std::string end = "epoch " + std::to_string(epoch_) + " after " +
                            std::to_string(inEpoch_) + " records";
    if (*waypoints_[i] == WaypointResult::kBeyondEnd) {
      Break(BreakKind::kTruncated, next_, RecordKind{},
            "the chain ends in " + end + ", but " + w.source + " shows it reached " + there +
                ": its newest records are missing");
    } else if (*waypoints_[i] == WaypointResult::kForked) {
      Break(BreakKind::kForked, next_, RecordKind{},
            w.source + " holds another seal at " + there +
                " than the chain: its records from there on were replaced");
    }
  }
}

void ChainVerifier::AfterEpochEnd(const EpochEndRecord& end, uint64_t index) {
  const RecordKind kind = RecordKind::kEpochEnd;
  if (suspect_) {
    // The failing record's epoch is closed by an end record that verified:
    // its count says whether records went missing before the failing one.
    ChainBreak b = *suspect_;
    if (end.records > inEpoch_) {
      b.kind = BreakKind::kRemoved;
      b.detail = std::to_string(end.records - inEpoch_) +
                 " record(s) removed just before this one (its epoch sealed " +
                 std::to_string(end.records) + " records, " + std::to_string(inEpoch_) +
                 " are there)";
    }
    suspect_.reset();
    report_.firstBreak = std::move(b);
    return;
  }
  if (end.epoch != static_cast<int64_t>(epoch_)) {
    if (end.epoch > static_cast<int64_t>(epoch_)) {
      Break(BreakKind::kEpochSealMissing, index, kind,
            "the end of epoch " + std::to_string(epoch_) + " is missing (this one ends epoch " +
                std::to_string(end.epoch) + ")");
    } else {
      Break(BreakKind::kInserted, index, kind,
            "a second end of epoch " + std::to_string(end.epoch));
    }
    return;
  }
  if (end.records > inEpoch_) {
    Break(BreakKind::kRemoved, index, kind,
          std::to_string(end.records - inEpoch_) + " record(s) of epoch " +
              std::to_string(epoch_) + " are missing (sealed " + std::to_string(end.records) +
              ", found " + std::to_string(inEpoch_) + ")");
    return;
  }
  if (end.records < inEpoch_) {
    Break(BreakKind::kInserted, index, kind,
          std::to_string(inEpoch_ - end.records) + " record(s) in epoch " +
              std::to_string(epoch_) + " were never sealed (sealed " +
              std::to_string(end.records) + ", found " + std::to_string(inEpoch_) + ")");
    return;
  }
  ++report_.epochs;
  report_.lastEpochEnd = end.time;
  report_.stopped = end.reason == EpochEndReason::kStop;
  leftByPageOut_ = end.reason == EpochEndReason::kPageOut;
  inEpoch_ = 0;
  EnterEpoch(epoch_ + 1);
  PassWaypoints();
}

// Tells apart why the held first record's seal failed, from the records
// after it. Each test is a seal that verifies only if the explanation is
// true; the first that holds is reported.
void ChainVerifier::Diagnose() {
  std::vector<Item> held = std::move(held_);
  held_.clear();
  const Item& b0 = held[0];
  const RecordKind kind0 = KindOf(b0.bytes);
  const Seal& p = heldPrevious_;
  const size_t m = held.size() - 1;

  if (suspect_) {  // a second failure before the first could be counted
    report_.firstBreak = *suspect_;
    return;
  }

  // A logbook start that verifies over the last seal it names: the chain
  // is whole up to it, but the logbook (or records) it follows is not here.
  if (kind0 == RecordKind::kLogbookStart) {
    LogbookStartRecord r;
    if (ParseLogbookStart(b0.bytes, &r) && r.previousLastSeal &&
        r.epoch >= static_cast<int64_t>(epoch_) &&
        static_cast<uint64_t>(r.epoch) - epoch_ <= options_.laterKeySearch) {
      SecretKey k(epochKey_.bytes());
      for (uint64_t e = epoch_ + 1; e <= static_cast<uint64_t>(r.epoch); ++e) EvolveKey(&k, e);
      if (MacMatches(RecordMac(RecordMacKey(k)), *r.previousLastSeal, b0)) {
        if ((r.previousName != logbook_ || EndsUnsealedEpoch(r)) && CrossGap(r, b0.index)) {
          Accept(b0.bytes, b0.seal, b0.index);
          for (size_t j = 1; j <= m && !done(); ++j) {
            Process(held[j].bytes, held[j].seal, held[j].index);
          }
          return;
        }
        if (r.previousName != logbook_) {
          Break(BreakKind::kLogbookMissing, b0.index, kind0,
                GoneWithoutRemoval(r.previousName.value_or(u""), r.name));
        } else {
          Break(BreakKind::kRemoved, b0.index, kind0,
                "the last records of logbook \"" + U8(logbook_.value_or(u"")) + "\" are missing");
        }
        return;
      }
    }
  }

  // The record due here sits further on: the ones before it are foreign
  // (inserted) or moved here from after it (reordered).
  for (size_t j = 1; j <= m; ++j) {
    if (!MacMatches(*mac_, p, held[j])) continue;
    for (size_t k = j; k <= m; ++k) {
      if (MacMatches(*mac_, held[k].seal, b0)) {
        Break(BreakKind::kReordered, b0.index, kind0,
              "this record was sealed after record " + std::to_string(held[k].index));
        return;
      }
    }
    Break(BreakKind::kInserted, b0.index, kind0,
          std::to_string(j) + " record(s) here were never sealed");
    return;
  }

  // The chain resumes right after the failing record, in the same epoch:
  // it was changed, or records before it were removed. Its epoch's end
  // record counts the epoch's records and decides.
  if (m >= 1 && kind0 != RecordKind::kEpochEnd && MacMatches(*mac_, b0.seal, held[1])) {
    ChainBreak b;
    b.kind = BreakKind::kChanged;
    b.index = b0.index;
    b.recordKind = kind0;
    b.epoch = epoch_;
    b.logbook = logbook_.value_or(u"");
    b.detail = "its bytes differ from what was sealed";
    suspect_ = std::move(b);
    ++report_.records;
    ++inEpoch_;
    previous_ = b0.seal;
    for (size_t j = 1; j <= m && !done(); ++j) Process(held[j].bytes, held[j].seal, held[j].index);
    return;
  }

  // An epoch end in its place whose seal fails: its bytes were changed or
  // records before it removed; the next epoch chains on from it.
  if (m >= 1 && kind0 == RecordKind::kEpochEnd) {
    SecretKey k = NextEpochKey(epochKey_, epoch_ + 1);
    if (MacMatches(RecordMac(RecordMacKey(k)), b0.seal, held[1])) {
      EpochEndRecord r;
      if (ParseEpochEnd(b0.bytes, &r) && r.records > inEpoch_) {
        Break(BreakKind::kRemoved, b0.index, kind0,
              std::to_string(r.records - inEpoch_) + " record(s) removed just before this "
              "epoch end");
      } else {
        Break(BreakKind::kChanged, b0.index, kind0, "its bytes differ from what was sealed");
      }
      return;
    }
  }

  // Later epochs' keys: the record itself sealed with one (re-sealed, or the
  // epochs in between cut and written on), or the records after it chained
  // on in a later epoch (the end of this epoch, and maybe more, missing).
  SecretKey k(epochKey_.bytes());
  for (uint64_t n = 1; n <= options_.laterKeySearch; ++n) {
    EvolveKey(&k, epoch_ + n);
    RecordMac later(RecordMacKey(k));
    if (MacMatches(later, p, b0)) {
      Break(BreakKind::kLaterKey, b0.index, kind0,
            "sealed with the key of epoch " + std::to_string(epoch_ + n) + " where epoch " +
                std::to_string(epoch_) +
                "'s was due: re-sealed, or the epochs in between cut and written on");
      return;
    }
    if (m >= 1 && MacMatches(later, b0.seal, held[1])) {
      Break(BreakKind::kEpochSealMissing, b0.index, kind0,
            "the end of epoch " + std::to_string(epoch_) +
                (n > 1 ? " and the " + std::to_string(n - 1) + " epoch(s) after it are"
                       : std::string(" is")) +
                " missing before this record");
      return;
    }
  }

  Break(BreakKind::kChanged, b0.index, kind0,
        m == 0 ? "the newest record fails its seal (changed, or added at the end)"
               : "fails its seal and the chain does not resume after it");
}

VerifyReport ChainVerifier::Finish() {
  if (!held_.empty() && !done()) Diagnose();
  if (wrongKey_) {
    report_.outcome = VerifyReport::Outcome::kWrongKey;
    return report_;
  }
  if (!done() && suspect_) {
    ChainBreak b = *suspect_;
    b.detail += " (or records before it removed: no epoch end follows to count them)";
    report_.firstBreak = std::move(b);
  }
  if (!done() && !started_) {
    Break(BreakKind::kTruncated, 0, RecordKind{}, "the chain holds no records");
  }
  if (!done() && needRemoval_) {
    ChainBreak b;
    b.kind = BreakKind::kLogbookMissing;
    b.index = needRemovalIndex_;
    b.recordKind = RecordKind::kLogbookStart;
    b.epoch = firstEpoch_;
    b.logbook = firstLogbook_;
    b.detail = "logbook \"" + U8(needRemoval_->name) +
               "\", before the chain's first logbook, is gone without a removal record";
    report_.firstBreak = std::move(b);
  }
  if (!gaps_.empty()) {
    const ChainBreak& gap = gaps_.front().missing;
    if (!done()) {
      report_.firstBreak = gap;
    } else if (report_.firstBreak && gap.index < report_.firstBreak->index) {
      report_.firstBreak->detail += "; before it, logbook \"" + U8(gaps_.front().name) +
                                    "\" is left out at record " + std::to_string(gap.index) +
                                    " and no removal record of it was reached";
    }
  }
  report_.openRecords = static_cast<uint64_t>(inEpoch_);
  report_.endEpoch = epoch_;
  report_.endRecords = inEpoch_;
  report_.lastSeal = previous_;
  FinishWaypoints();
  if (!done() && options_.now > 0) {
    const DATE last = report_.epochs > 0 ? report_.lastEpochEnd : chainTime_;
    const bool stoppedCleanly = report_.stopped && inEpoch_ == 0;
    if (!stoppedCleanly && options_.now - last > options_.maxEpochAge) {
      Break(BreakKind::kTruncated, next_, RecordKind{},
            "the newest epoch seal is " +
                std::to_string(std::llround((options_.now - last) * 24 * 60)) +
                " minutes old and the server did not stop after it: the newest epochs or "
                "records are missing (or the server ended without its stop seal)");
    }
  }
  if (report_.firstBreak) {
    report_.outcome = VerifyReport::Outcome::kBroken;
  } else {
    report_.outcome =
        keyed_ ? VerifyReport::Outcome::kIntact : VerifyReport::Outcome::kConsistent;
  }
  return report_;
}

}  // namespace kxls::seal
