#include "seal/seal_chain.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace kxls::seal {
namespace {

using U16 = std::u16string;

constexpr DATE kMinute = 1.0 / (24 * 60);
constexpr DATE kT0 = 46367.25;  // 2026-12-11 06:00 UTC

struct Rec {
  std::string bytes;
  Seal seal;
};

std::string Entry(int64_t id, DATE date) {
  kxdb::Row row = {id,          int64_t{1001}, int64_t{1001}, U16(u"anna"), date,
                   U16(u"Tank T3: level high"), U16(u"5001"), U16(u"T3"), int64_t{92}, false,
                   U16(u"Early"), kxdb::Date{date}, U16(u"hmi-1")};
  std::string bytes;
  EXPECT_TRUE(EntryForm(StoreLayout::kIdentifiers, row, &bytes).ok());
  return bytes;
}

// Three logbooks over six epochs; epoch 1 holds no records. The positions:
//   0 chain start, 1 start of A, 2-5 entries 1-4, 6 end of epoch 0,
//   7 end of epoch 1 (empty), 8-9 entries 5-6, 10 end of epoch 2 (page-out),
//   11 start of B, 12-13 entries 7-8, 14 end of epoch 3 (page-out),
//   15 start of C, 16 removal of A by size control, 17-18 entries 9-10,
//   19 end of epoch 4, 20-21 entries 11-12, 22 end of epoch 5 at kLast.
// The sealer then holds epoch 6's key, as the attacker would.
constexpr DATE kLast = kT0 + 60 * kMinute;

struct Chain {
  SecretKey verificationKey;
  std::vector<Rec> recs;
  std::optional<Sealer> sealer;
};

Chain BuildChain(EpochEndReason lastReason = EpochEndReason::kTimer) {
  Chain c;
  c.verificationKey = NewVerificationKey();
  c.sealer.emplace(Sealer::NewChain(c.verificationKey));
  Sealer& s = *c.sealer;
  auto add = [&](std::string bytes) {
    Seal seal = s.SealRecord(bytes);
    c.recs.push_back({std::move(bytes), seal});
  };
  auto end = [&](DATE t, EpochEndReason why) {
    std::string bytes;
    Seal seal = s.EndEpoch(t, why, &bytes);
    c.recs.push_back({std::move(bytes), seal});
  };
  auto start = [&](const char16_t* name, std::optional<U16> prev, DATE t) {
    std::string bytes;
    Seal seal = s.StartLogbook(name, prev, t, &bytes);
    c.recs.push_back({std::move(bytes), seal});
  };
  std::string bytes;
  Seal seal = s.StartChain(kT0, &bytes);
  c.recs.push_back({bytes, seal});
  start(u"A", std::nullopt, kT0);
  int64_t id = 1;
  for (int i = 0; i < 4; ++i) add(Entry(id++, kT0 + i * kMinute));
  end(kT0 + 10 * kMinute, EpochEndReason::kTimer);
  end(kT0 + 20 * kMinute, EpochEndReason::kTimer);  // nothing was logged
  add(Entry(id++, kT0 + 21 * kMinute));
  add(Entry(id++, kT0 + 22 * kMinute));
  end(kT0 + 25 * kMinute, EpochEndReason::kPageOut);
  const Seal lastOfA = c.recs.back().seal;
  start(u"B", U16(u"A"), kT0 + 25 * kMinute);
  add(Entry(1, kT0 + 26 * kMinute));
  add(Entry(2, kT0 + 27 * kMinute));
  end(kT0 + 30 * kMinute, EpochEndReason::kPageOut);
  start(u"C", U16(u"B"), kT0 + 30 * kMinute);
  add(LogbookRemovalForm({u"A", kT0, kT0 + 22 * kMinute, 6, lastOfA, {}}));
  add(Entry(1, kT0 + 31 * kMinute));
  add(Entry(2, kT0 + 32 * kMinute));
  end(kT0 + 40 * kMinute, EpochEndReason::kTimer);
  add(Entry(3, kT0 + 45 * kMinute));
  add(Entry(4, kT0 + 46 * kMinute));
  end(kLast, lastReason);
  return c;
}

VerifyReport Verify(const std::vector<Rec>& recs, const SecretKey* key, DATE now) {
  VerifyOptions options;
  options.verificationKey = key;
  options.now = now;
  options.laterKeySearch = 64;
  ChainVerifier v(options);
  for (const Rec& r : recs) v.Add(r.bytes, r.seal);
  return v.Finish();
}

// What an attacker who holds the current sealing key (epoch 6) can do:
// re-seal records from position `from` on, chaining from the seal before.
void ResealFrom(Chain* c, size_t from) {
  Sealer attacker(SecretKey(c->sealer->epochKey().bytes()), c->sealer->epoch(),
                  c->recs[from - 1].seal, 0);
  for (size_t i = from; i < c->recs.size(); ++i) {
    c->recs[i].seal = attacker.SealRecord(c->recs[i].bytes);
  }
}

// HMAC-SHA-256 over previous || record, pinned to values of an independent
// implementation (Python's hmac) for lengths around SHA-256's block edges;
// each is computed twice, as the context is reused.
TEST(SealChainTest, RecordMacIsHmacSha256OfThePreviousSealAndTheRecord) {
  struct Case {
    size_t length;
    const char* hex;
  };
  const Case cases[] = {
      {0, "43990e16779c4e9fd34d5e26ea42dc39be411c5828d0298fed3d5acdede9932e"},
      {1, "d5a455b45af5ee524024f86658fb00f0f3608fa2b6ae7beabba32cd37acf19c3"},
      {31, "fe0f6532ee0031a9ce840e2417d14f506dca92dfbe5f298bf055175681b68c29"},
      {32, "adbfa62606ae7711ce8c125a6ea8193f05838bbae09a15658d44741f9d401489"},
      {55, "1e35bd731ea70885116cca85eb59e4760d3ad35eba4ce727779df4c4ebb1c7ec"},
      {56, "9340a77db6eab67bc199951e5f0610135a4116c025096fd5f0442cb6d7af3b0e"},
      {64, "648bd38ada66f1995986cdf378dcf9ae305ad11229d5e9c1dc1ed96225b5cbca"},
      {119, "f759326ce4fa8ee679d300934e6bdec3d4bb4a2206214d4c4bead4fe0504046f"},
      {200, "2b66f7a27a157804f26be93ba25c0ee957b6778fea2523a9881862500a546fec"},
      {1000, "36e7cddbe5aa9c79136f13c19d79adae452ad77c126c7be3ec737f604d60f8bf"},
  };
  uint8_t keyBytes[kKeyBytes];
  for (size_t i = 0; i < kKeyBytes; ++i) keyBytes[i] = static_cast<uint8_t>(i);
  const RecordMac mac{SecretKey(std::span<const uint8_t, kKeyBytes>(keyBytes))};
  Seal previous;
  previous.fill(0xaa);
  for (const Case& c : cases) {
    std::string record;
    for (size_t i = 0; i < c.length; ++i) record += static_cast<char>((i * 7 + 3) % 256);
    for (int round = 0; round < 2; ++round) {
      const Seal seal = mac.Compute(previous, record);
      char hex[2 * sizeof seal + 1];
      sodium_bin2hex(hex, sizeof hex, seal.data(), seal.size());
      EXPECT_STREQ(hex, c.hex) << "length " << c.length << ", round " << round;
    }
  }
}

TEST(SealChainTest, ACleanChainWithEmptyEpochsIsIntact) {
  Chain c = BuildChain();
  const VerifyReport r = Verify(c.recs, &c.verificationKey, kLast + 5 * kMinute);
  ASSERT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
  EXPECT_EQ(23u, r.records);
  EXPECT_EQ(6u, r.epochs);
  EXPECT_EQ(3u, r.logbooks);
  EXPECT_EQ(0u, r.openRecords);
  EXPECT_EQ(std::vector<U16>{u"A"}, r.removedLogbooks);
  EXPECT_EQ(6u, c.sealer->epoch());
}

TEST(SealChainTest, RecordsAfterTheNewestEpochSealAreOpenNotBroken) {
  Chain c = BuildChain();
  const Seal s = c.sealer->SealRecord(Entry(5, kLast + kMinute));
  c.recs.push_back({Entry(5, kLast + kMinute), s});
  const VerifyReport r = Verify(c.recs, &c.verificationKey, kLast + 5 * kMinute);
  ASSERT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
  EXPECT_EQ(1u, r.openRecords);
}

TEST(SealChainTest, AStoppedServerLeavesNoTruncation) {
  Chain c = BuildChain(EpochEndReason::kStop);
  const VerifyReport r = Verify(c.recs, &c.verificationKey, kLast + 3.0);  // days later
  EXPECT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
  EXPECT_TRUE(r.stopped);
}

TEST(SealChainTest, EveryTamperingIsFoundAndNamed) {
  struct Case {
    const char* name;
    std::function<void(Chain*)> tamper;
    BreakKind kind;
    uint64_t index;
  };
  const std::vector<Case> cases = {
      {"one byte of an entry changed", [](Chain* c) { c->recs[9].bytes.back() ^= 1; },
       BreakKind::kChanged, 9},
      {"the time of an epoch end changed", [](Chain* c) { c->recs[6].bytes[20] ^= 1; },
       BreakKind::kChanged, 6},
      {"the name in a logbook start changed", [](Chain* c) { c->recs[11].bytes[6] ^= 1; },
       BreakKind::kChanged, 11},
      {"a seal changed", [](Chain* c) { c->recs[13].seal[0] ^= 1; }, BreakKind::kChanged, 13},
      {"an entry removed", [](Chain* c) { c->recs.erase(c->recs.begin() + 3); },
       BreakKind::kRemoved, 3},
      {"the entry before an epoch end removed",
       [](Chain* c) { c->recs.erase(c->recs.begin() + 9); }, BreakKind::kRemoved, 9},
      {"an entry inserted",
       [](Chain* c) {
         Rec forged{Entry(99, kT0 + 26 * kMinute), {}};
         randombytes_buf(forged.seal.data(), forged.seal.size());
         c->recs.push_back(forged);
         std::rotate(c->recs.begin() + 12, c->recs.end() - 1, c->recs.end());
       },
       BreakKind::kInserted, 12},
      {"two entries swapped", [](Chain* c) { std::swap(c->recs[17], c->recs[18]); },
       BreakKind::kReordered, 17},
      {"the newest records cut", [](Chain* c) { c->recs.resize(21); }, BreakKind::kTruncated,
       21},
      {"the newest epochs cut", [](Chain* c) { c->recs.resize(15); }, BreakKind::kTruncated, 15},
      {"the newest epochs cut and written on with the current key",
       [](Chain* c) {
         c->recs.resize(15);
         Sealer attacker(SecretKey(c->sealer->epochKey().bytes()), c->sealer->epoch(),
                         c->recs.back().seal, 0);
         for (int i = 0; i < 2; ++i) {
           std::string e = Entry(50 + i, kLast + kMinute);
           c->recs.push_back({e, attacker.SealRecord(e)});
         }
         std::string end;
         const Seal s = attacker.EndEpoch(kLast + 2 * kMinute, EpochEndReason::kTimer, &end);
         c->recs.push_back({end, s});
       },
       BreakKind::kLaterKey, 15},
      {"an old entry changed and re-sealed with the current key",
       [](Chain* c) {
         c->recs[3].bytes = Entry(2, kT0 + 5 * kMinute);
         ResealFrom(c, 3);
       },
       BreakKind::kLaterKey, 3},
      {"an empty epoch without its seal", [](Chain* c) { c->recs.erase(c->recs.begin() + 7); },
       BreakKind::kEpochSealMissing, 7},
      {"a logbook deleted whole",
       [](Chain* c) { c->recs.erase(c->recs.begin() + 11, c->recs.begin() + 15); },
       BreakKind::kLogbookMissing, 11},
      {"the oldest logbooks deleted without a removal record",
       [](Chain* c) { c->recs.erase(c->recs.begin(), c->recs.begin() + 15); },
       BreakKind::kLogbookMissing, 0},
      {"the chain's start deleted",
       [](Chain* c) { c->recs.erase(c->recs.begin(), c->recs.begin() + 2); },
       BreakKind::kRemoved, 0},
      {"everything replaced by a new first logbook sealed with the current key",
       [](Chain* c) {
         Sealer attacker(SecretKey(c->sealer->epochKey().bytes()), c->sealer->epoch(), Seal{},
                         0);
         c->recs.clear();
         std::string start;
         const Seal s = attacker.StartLogbook(u"Fresh", std::nullopt, kLast, &start);
         c->recs.push_back({start, s});
       },
       BreakKind::kRemoved, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chain c = BuildChain();
    tc.tamper(&c);
    const VerifyReport r = Verify(c.recs, &c.verificationKey, kLast + 10 * kMinute);
    ASSERT_EQ(VerifyReport::Outcome::kBroken, r.outcome) << r.Describe();
    ASSERT_TRUE(r.firstBreak.has_value());
    EXPECT_EQ(BreakKindName(tc.kind), std::string(BreakKindName(r.firstBreak->kind)))
        << r.Describe();
    EXPECT_EQ(tc.index, r.firstBreak->index) << r.Describe();
  }
}

TEST(SealChainTest, BreakNamesArePublishedText) {
  EXPECT_STREQ("changed", BreakKindName(BreakKind::kChanged));
  EXPECT_STREQ("removed", BreakKindName(BreakKind::kRemoved));
  EXPECT_STREQ("inserted", BreakKindName(BreakKind::kInserted));
  EXPECT_STREQ("reordered", BreakKindName(BreakKind::kReordered));
  EXPECT_STREQ("truncated", BreakKindName(BreakKind::kTruncated));
  EXPECT_STREQ("logbook missing", BreakKindName(BreakKind::kLogbookMissing));
  EXPECT_STREQ("re-sealed with a later key", BreakKindName(BreakKind::kLaterKey));
  EXPECT_STREQ("epoch seal missing", BreakKindName(BreakKind::kEpochSealMissing));
  EXPECT_STREQ("forked", BreakKindName(BreakKind::kForked));
}

// Heads known outside the chain (an auditor's witness, the lock file's
// head, the key file's epoch): a chain cut before one, or rewritten after
// one with the current key, no longer verifies.
TEST(SealChainTest, AChainMustReachEveryHeadKnownOutsideIt) {
  Chain c = BuildChain();
  // The sealer's own head after the last record; then two open records.
  const Waypoint atLastEpochSeal{"the head after epoch 5", 6, 0, c.sealer->previous()};
  for (int64_t id = 5; id <= 6; ++id) {
    const std::string e = Entry(id, kLast + static_cast<double>(id) * kMinute);
    c.recs.push_back({e, c.sealer->SealRecord(e)});
  }
  const Waypoint head{"the witness", 6, 2, c.sealer->previous()};
  auto verify = [&](const std::vector<Rec>& recs, std::vector<Waypoint> points,
                    const SecretKey* key) {
    VerifyOptions options;
    options.verificationKey = key;
    options.waypoints = std::move(points);
    ChainVerifier v(options);
    for (const Rec& r : recs) v.Add(r.bytes, r.seal);
    return v.Finish();
  };
  {
    const VerifyReport r = verify(c.recs, {atLastEpochSeal, head, {"the key file", 6, 0, {}}},
                                  &c.verificationKey);
    ASSERT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
    EXPECT_EQ(6u, r.endEpoch);
    EXPECT_EQ(2, r.endRecords);
    EXPECT_EQ(head.seal, r.lastSeal);
    EXPECT_EQ((std::vector<WaypointResult>(3, WaypointResult::kReached)), r.waypoints);
  }
  struct Case {
    const char* name;
    const std::vector<Rec>* recs;
    Waypoint point;
    WaypointResult result;
    BreakKind kind;
  };
  std::vector<Rec> cut(c.recs.begin(), c.recs.end() - 3);  // back to the end of epoch 4's entries
  std::vector<Rec> rewritten = c.recs;
  rewritten.back().bytes = Entry(6, kLast + 9 * kMinute);
  rewritten.back().seal = Sealer(SecretKey(c.sealer->epochKey().bytes()), 6,
                                 rewritten[rewritten.size() - 2].seal, 1)
                              .SealRecord(rewritten.back().bytes);
  const Case cases[] = {
      {"cut back to an epoch seal", &cut, head, WaypointResult::kBeyondEnd, BreakKind::kTruncated},
      {"the key file ahead of the chain", &cut, {"the key file", 6, 0, {}},
       WaypointResult::kBeyondEnd, BreakKind::kTruncated},
      {"the open epoch rewritten", &rewritten, head, WaypointResult::kForked, BreakKind::kForked},
  };
  for (const Case& k : cases) {
    const VerifyReport r = verify(*k.recs, {k.point}, &c.verificationKey);
    ASSERT_EQ(VerifyReport::Outcome::kBroken, r.outcome) << k.name << ": " << r.Describe();
    EXPECT_EQ(k.kind, r.firstBreak->kind) << k.name;
    EXPECT_EQ(std::vector<WaypointResult>{k.result}, r.waypoints) << k.name;
    EXPECT_NE(std::string::npos, r.firstBreak->detail.find(k.point.source)) << r.Describe();
  }
  // A head in logbooks that size control removed since lies before the chain.
  std::vector<Rec> later(c.recs.begin() + 11, c.recs.end());
  const VerifyReport r =
      verify(later, {{"an old witness", 1, 0, c.recs[6].seal}, head}, &c.verificationKey);
  ASSERT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
  EXPECT_EQ((std::vector<WaypointResult>{WaypointResult::kBeforeChain, WaypointResult::kReached}),
            r.waypoints);
  EXPECT_STREQ("beyond the end", WaypointResultName(WaypointResult::kBeyondEnd));
}

TEST(SealChainTest, AChainWhoseOldestLogbookWasRemovedBySizeControlIsIntact) {
  Chain c = BuildChain();
  // A and the chain start are gone; B's start names A's last seal, and the
  // removal record in C accounts for A.
  c.recs.erase(c.recs.begin(), c.recs.begin() + 11);
  const VerifyReport r = Verify(c.recs, &c.verificationKey, kLast + 5 * kMinute);
  EXPECT_EQ(VerifyReport::Outcome::kIntact, r.outcome) << r.Describe();
  EXPECT_EQ(2u, r.logbooks);
  EXPECT_EQ(3u, r.firstEpoch);
  EXPECT_NE(std::string::npos, r.Describe().find("begins at epoch 3")) << r.Describe();
}

// Logbook A's name came back after B (the clock set back), so A holds two
// parts of the chain: A, B, A again, C. Size control removes A whole; the
// chain of what remains crosses A's second part between B and C, and the
// removal record must account for both parts.
TEST(SealChainTest, ALogbookOfTwoPartsRemovedBetweenOthersIsAccountedFor) {
  const SecretKey v = NewVerificationKey();
  struct Built {
    std::vector<Rec> recs;
    Seal endOfA1, endOfB, endOfA2;
  };
  // The chain with A's removal record in C; what remains of it: B (from 5),
  // then C, as A's parts (0-4 and 9-12) are gone. Sealing is deterministic,
  // so the seals of A and B are the same in every build.
  auto build = [&](const std::vector<RemovedPart>& parts) {
    Built out;
    Sealer s = Sealer::NewChain(v);
    std::string bytes;
    auto push = [&](std::string b, const Seal& seal) { out.recs.push_back({std::move(b), seal}); };
    Seal seal = s.StartChain(kT0, &bytes);
    push(bytes, seal);
    int64_t id = 1;
    auto part = [&](const char16_t* name, std::optional<U16> prev, DATE t) {
      seal = s.StartLogbook(name, prev, t, &bytes);
      push(bytes, seal);
      for (int i = 0; i < 2; ++i) {
        const std::string e = Entry(id++, t + i * kMinute);
        push(e, s.SealRecord(e));
      }
      seal = s.EndEpoch(t + 5 * kMinute, EpochEndReason::kPageOut, &bytes);
      push(bytes, seal);
      return seal;
    };
    out.endOfA1 = part(u"A", std::nullopt, kT0);
    out.endOfB = part(u"B", U16(u"A"), kT0 + 10 * kMinute);
    out.endOfA2 = part(u"A", U16(u"B"), kT0 + 20 * kMinute);
    seal = s.StartLogbook(u"C", U16(u"A"), kT0 + 30 * kMinute, &bytes);
    push(bytes, seal);
    const std::string removal =
        LogbookRemovalForm({u"A", kT0, kT0 + 25 * kMinute, 10, out.endOfA2, parts});
    push(removal, s.SealRecord(removal));
    const std::string e = Entry(id++, kT0 + 31 * kMinute);
    push(e, s.SealRecord(e));
    seal = s.EndEpoch(kLast, EpochEndReason::kTimer, &bytes);
    push(bytes, seal);
    out.recs.erase(out.recs.begin() + 9, out.recs.begin() + 13);
    out.recs.erase(out.recs.begin(), out.recs.begin() + 5);
    return out;
  };
  const Built first = build({});
  const std::vector<RemovedPart> both = {{Seal{}, first.endOfA1}, {first.endOfB, first.endOfA2}};
  for (const SecretKey* key : {&v, static_cast<const SecretKey*>(nullptr)}) {
    SCOPED_TRACE(key ? "with the key" : "without the key");
    const VerifyReport r = Verify(build(both).recs, key, kLast + 5 * kMinute);
    EXPECT_EQ(key ? VerifyReport::Outcome::kIntact : VerifyReport::Outcome::kConsistent,
              r.outcome)
        << r.Describe();
    EXPECT_EQ(2u, r.logbooks);
    EXPECT_EQ(std::vector<U16>{u"A"}, r.removedLogbooks);
    // A record that names the last seal alone (the five fields of older
    // records) accounts for neither the part before B (B's start, at 0 of
    // what remains) nor the one between B and C; a second part that
    // followed another seal than B's last leaves the crossing unaccounted
    // for (C's start, at 4).
    const std::vector<RemovedPart> elsewhere = {{Seal{}, first.endOfA1}, {Seal{}, first.endOfA2}};
    for (const auto& [parts, at] : {std::pair{std::vector<RemovedPart>{}, 0u},
                                    std::pair{elsewhere, 4u}}) {
      const VerifyReport broken = Verify(build(parts).recs, key, kLast + 5 * kMinute);
      ASSERT_EQ(VerifyReport::Outcome::kBroken, broken.outcome) << broken.Describe();
      EXPECT_STREQ("logbook missing", BreakKindName(broken.firstBreak->kind));
      EXPECT_EQ(at, broken.firstBreak->index) << broken.Describe();
    }
  }
}

TEST(SealChainTest, AWrongKeyCannotVerifyInsteadOfBreaking) {
  Chain c = BuildChain();
  const SecretKey other = NewVerificationKey();
  const VerifyReport r = Verify(c.recs, &other, kLast + 5 * kMinute);
  EXPECT_EQ(VerifyReport::Outcome::kWrongKey, r.outcome);
  EXPECT_EQ("cannot verify with this key", r.Describe());
  EXPECT_FALSE(r.firstBreak.has_value());
  // Also where the chain begins at a logbook start (older logbooks removed).
  c.recs.erase(c.recs.begin(), c.recs.begin() + 11);
  EXPECT_EQ(VerifyReport::Outcome::kWrongKey,
            Verify(c.recs, &other, kLast + 5 * kMinute).outcome);
}

TEST(SealChainTest, WithoutTheKeyOnlyTheStructureIsChecked) {
  Chain c = BuildChain();
  VerifyReport r = Verify(c.recs, nullptr, kLast + 5 * kMinute);
  EXPECT_EQ(VerifyReport::Outcome::kConsistent, r.outcome);
  EXPECT_NE(std::string::npos, r.Describe().find("seals not checked")) << r.Describe();

  // A changed entry cannot be seen without the key ...
  Chain changed = BuildChain();
  changed.recs[9].bytes.back() ^= 1;
  EXPECT_EQ(VerifyReport::Outcome::kConsistent,
            Verify(changed.recs, nullptr, kLast + 5 * kMinute).outcome);
  // ... but a removed one breaks its epoch's count, a missing epoch seal the
  // numbering, a missing logbook the links, and the newest seal's age a cut.
  struct Case {
    const char* name;
    std::function<void(Chain*)> tamper;
    BreakKind kind;
  };
  const std::vector<Case> cases = {
      {"an entry removed", [](Chain* c) { c->recs.erase(c->recs.begin() + 3); },
       BreakKind::kRemoved},
      {"an epoch seal removed", [](Chain* c) { c->recs.erase(c->recs.begin() + 7); },
       BreakKind::kEpochSealMissing},
      {"a logbook deleted whole",
       [](Chain* c) { c->recs.erase(c->recs.begin() + 11, c->recs.begin() + 15); },
       BreakKind::kLogbookMissing},
      {"the newest epochs cut", [](Chain* c) { c->recs.resize(15); }, BreakKind::kTruncated},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Chain t = BuildChain();
    tc.tamper(&t);
    r = Verify(t.recs, nullptr, kLast + 10 * kMinute);
    ASSERT_EQ(VerifyReport::Outcome::kBroken, r.outcome) << r.Describe();
    EXPECT_EQ(BreakKindName(tc.kind), std::string(BreakKindName(r.firstBreak->kind)))
        << r.Describe();
  }
}

TEST(SealChainTest, TheSealerWipesTheEndedEpochsKey) {
  const SecretKey v = NewVerificationKey();
  Sealer s = Sealer::NewChain(v);
  std::string record;
  s.EndEpoch(kT0, EpochEndReason::kTimer, &record);
  s.EndEpoch(kT0 + 15 * kMinute, EpochEndReason::kTimer, &record);
  EXPECT_EQ(2u, s.epoch());
  EXPECT_EQ(EpochKeyFromVerificationKey(v, 2), s.epochKey());
  EpochEndRecord end;
  ASSERT_TRUE(ParseEpochEnd(record, &end));
  EXPECT_EQ(1, end.epoch);
  EXPECT_EQ(0, end.records);  // an empty epoch still ends with its seal
}

}  // namespace
}  // namespace kxls::seal
