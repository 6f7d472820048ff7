// The cost of the seal chain: sealing a typical entry (its canonical form
// and its seal) and verifying a chain of them with the verification key,
// each against a bare HMAC-SHA-256 of the same bytes in the same run.
// Prints the ratios and the verification rate (goal: at least 200,000
// entries per second, so a year of a busy plant verifies in minutes).
//
//   build/bin/seal_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "seal/canonical_form.h"
#include "seal/seal_chain.h"

namespace {

using kxls::seal::Seal;

// Entries in the prepared chain. With an epoch end after every kEntriesPerEpoch entries, the chain
// holds 2 + 100,000 + 100 = 100,102 records, and the chain benchmarks count all of them as items.
constexpr int kChainEntries = 100000;
constexpr int kEntriesPerEpoch = 1000;
constexpr DATE kT0 = 46367.25;

// An identifier-based entry as the tour writes them.
kxdb::Row TypicalRow(int64_t id) {
  // DATE counts days, so id / 86400.0 places each entry one second after the entry with the
  // previous ID.
  const DATE date = kT0 + id / 86400.0;
  return {id,
          int64_t{1001},
          int64_t{1001},
          std::u16string(u"anna"),
          date,
          std::u16string(u"Level sensor LT-3: tank T3 level high, 92 %"),
          std::u16string(u"5001"),
          std::u16string(u"T3"),
          int64_t{92},
          false,
          std::u16string(u"Early-2026-12-11"),
          kxdb::Date{date},
          std::u16string(u"hmi-1")};
}

// One chain record as the verifier is given it: the canonical bytes and the seal the sealer
// returned for them, kept in sealing order.
struct Rec {
  std::string bytes;
  Seal seal;
};

const kxls::seal::SecretKey& VerificationKey() {
  static const kxls::seal::SecretKey key = kxls::seal::NewVerificationKey();
  return key;
}

// Built once and kept for the program's life. It holds the chain start record, then the logbook
// start record, then each entry's form and seal, with an epoch end record after entries 1,000,
// 2,000 and so on up to 100,000.
const std::vector<Rec>& Chain() {
  static const std::vector<Rec> chain = [] {
    std::vector<Rec> recs;
    kxls::seal::Sealer s = kxls::seal::Sealer::NewChain(VerificationKey());
    std::string bytes;
    Seal seal = s.StartChain(kT0, &bytes);
    recs.push_back({bytes, seal});
    seal = s.StartLogbook(u"Early-2026-12-11", std::nullopt, kT0, &bytes);
    recs.push_back({bytes, seal});
    for (int i = 1; i <= kChainEntries; ++i) {
      (void)kxls::seal::EntryForm(kxls::StoreLayout::kIdentifiers, TypicalRow(i), &bytes);
      seal = s.SealRecord(bytes);
      recs.push_back({bytes, seal});
      if (i % kEntriesPerEpoch == 0) {
        seal = s.EndEpoch(kT0 + i / 86400.0, kxls::seal::EpochEndReason::kTimer, &bytes);
        recs.push_back({bytes, seal});
      }
    }
    return recs;
  }();
  return chain;
}

void BM_SealEntry(benchmark::State& state) {
  // This sealer has a chain of its own, so sealing here leaves the prepared chain alone. The same
  // row is formed and sealed every iteration, so each timed step costs one EntryForm plus one
  // SealRecord.
  kxls::seal::Sealer s = kxls::seal::Sealer::NewChain(VerificationKey());
  const kxdb::Row row = TypicalRow(1);
  std::string bytes;
  for (auto _ : state) {
    (void)kxls::seal::EntryForm(kxls::StoreLayout::kIdentifiers, row, &bytes);
    benchmark::DoNotOptimize(s.SealRecord(bytes));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SealEntry);

// OpenSSL's HMAC-SHA-256 (the seals' engine) with the key's pads hashed
// once: the least the library lets a seal cost.
class BareHmac {
 public:
  // The key is a reference to a 32-byte array, so sizeof key below is 32.
  explicit BareHmac(const unsigned char (&key)[32]) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end()};
    // A digest length of 0 lets OpenSSL take the length from the string. Any failure aborts, since
    // a benchmark without a working MAC measures nothing.
    if (EVP_MAC_init(ctx_, key, sizeof key, params) != 1) std::abort();
  }
  ~BareHmac() { EVP_MAC_CTX_free(ctx_); }
  void Compute(const unsigned char* a, size_t an, const unsigned char* b, size_t bn,
               unsigned char* out) {
    size_t n = 0;
    // A null key reuses the key already set, which keeps the pad hashing out of each call. The
    // input a is consumed before final writes the tag, so out may be the same buffer as a.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(ctx_, a, an) != 1 ||
        EVP_MAC_update(ctx_, b, bn) != 1 || EVP_MAC_final(ctx_, out, &n, 32) != 1) {
      std::abort();
    }
  }

 private:
  EVP_MAC_CTX* ctx_;
};

// The least any seal can cost: one HMAC-SHA-256 over the previous seal and
// the entry's bytes, made beforehand.
void BM_RawHmacEntry(benchmark::State& state) {
  std::string bytes;
  (void)kxls::seal::EntryForm(kxls::StoreLayout::kIdentifiers, TypicalRow(1), &bytes);
  const unsigned char key[32] = {1};
  BareHmac hmac(key);
  unsigned char mac[32] = {0};
  for (auto _ : state) {
    // The previous tag goes in as the chain input and is overwritten by the new one.
    hmac.Compute(mac, sizeof mac, reinterpret_cast<const unsigned char*>(bytes.data()),
                 bytes.size(), mac);
    benchmark::DoNotOptimize(mac);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawHmacEntry);

void BM_VerifyChain(benchmark::State& state) {
  const std::vector<Rec>& recs = Chain();
  kxls::seal::VerifyOptions options;
  options.verificationKey = &VerificationKey();
  for (auto _ : state) {
    // A fresh verifier each iteration, so every pass checks the whole chain from its start record.
    kxls::seal::ChainVerifier v(options);
    for (const Rec& r : recs) v.Add(r.bytes, r.seal);
    const kxls::seal::VerifyReport report = v.Finish();
    // Anything but an intact chain stops the run with the report's description; Google Benchmark
    // expects the loop to be left after SkipWithError.
    if (report.outcome != kxls::seal::VerifyReport::Outcome::kIntact) {
      state.SkipWithError(report.Describe().c_str());
      break;
    }
  }
  // Items are all records (entries plus chain and epoch records), so the rate is records per
  // second.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(recs.size()));
}
BENCHMARK(BM_VerifyChain)->Unit(benchmark::kMillisecond);

void BM_RawHmacChain(benchmark::State& state) {
  const std::vector<Rec>& recs = Chain();
  const unsigned char key[32] = {1};
  BareHmac hmac(key);
  for (auto _ : state) {
    // Starts from a zeroed seal. Each record's MAC is taken over the previous stored seal and the
    // record's bytes, then compared with its own seal; the match count exists only to keep the
    // compares in the timed work.
    Seal previous{};
    int matches = 0;
    for (const Rec& r : recs) {
      hmac.Compute(previous.data(), previous.size(),
                   reinterpret_cast<const unsigned char*>(r.bytes.data()), r.bytes.size(),
                   previous.data());
      matches += sodium_memcmp(previous.data(), r.seal.data(), previous.size()) == 0;
      previous = r.seal;
    }
    benchmark::DoNotOptimize(matches);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(recs.size()));
}
BENCHMARK(BM_RawHmacChain)->Unit(benchmark::kMillisecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      // Failed runs and runs without an item rate are left out. Rate then returns 0 for them, and
      // main prints no ratio.
      if (!run.error_occurred && it != run.counters.end()) {
        rates[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Rate(const char* name) const {
    auto it = rates.find(name);
    return it == rates.end() ? 0 : it->second;
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!kxls::seal::SodiumReady()) return 1;
  Chain();  // built before the clock runs
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double seal = reporter.Rate("BM_SealEntry");
  const double rawSeal = reporter.Rate("BM_RawHmacEntry");
  const double verify = reporter.Rate("BM_VerifyChain");
  const double rawVerify = reporter.Rate("BM_RawHmacChain");
  if (seal > 0 && rawSeal > 0) {
    std::printf("\nSealing: %.0f entries/s, bare HMAC %.0f/s, ratio %.2f\n", seal, rawSeal,
                seal / rawSeal);
  }
  // Below 200,000 records per second the line is flagged, but the exit code stays 0.
  if (verify > 0 && rawVerify > 0) {
    std::printf("Verifying with the key: %.0f records/s (goal >= 200000)%s, bare HMAC chain "
                "%.0f/s, ratio %.2f\n",
                verify, verify >= 200000 ? "" : "  BELOW GOAL", rawVerify, verify / rawVerify);
  }
  return 0;
}
