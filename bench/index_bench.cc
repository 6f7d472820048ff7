// The refresh of the historical file index over 10,000 logbook files that
// are all indexed already and unchanged since, against the raw work it must
// do: a listing of the same directory (opendir/readdir, names ending in
// ".KXL") with a stat of each file (and of each write-ahead log the listing
// shows; these files have none), which tells whether another process wrote
// into it. A refresh of unchanged files opens
// none of them, so it should cost little more than that: the ratio (refresh
// time / listing time) is printed at the end, goal <= 2. The ratio against
// the bare listing is printed beside it.
//
//   build/bin/index_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "kx/utf.h"
#include "runtime/named_lock.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 10000;

fs::path BenchDir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kx_index_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "Logs");
    return d;
  }();
  return dir;
}

kxls::CKXEInterface* g_server = nullptr;

// 10,000 small files named as logbooks of mode OnTrigger, and an index that
// holds every one of them, loaded as at start-up.
bool Prepare() {
  const fs::path logs = BenchDir() / "Logs";
  std::vector<kxls::LogFileIndexEntry> entries;
  const time_t base = 1796378400;  // 2026-12-04 10:00:00 UTC
  for (int i = 0; i < kFiles; ++i) {
    const time_t t = base + static_cast<time_t>(i) * 37;
    struct tm tm;
    gmtime_r(&t, &tm);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d#%H-%M-%S.KXL", &tm);
    std::ofstream(logs / name) << "x";
    const DATE d = 46360.0 + i / 1000.0;
    // Indexed by an earlier process, with the stamp its range was read under.
    entries.push_back({kx::Utf8ToUtf16((logs / name).string()), d, d,
                       kxls::TakeStoreStamp((logs / name).string())});
  }
  const fs::path index = BenchDir() / "Plant1_Logbook.KXY";
  {
    kxls::LogFileIndex earlier;
    for (const kxls::LogFileIndexEntry& e : entries) earlier.Insert(e, false);
    earlier.Write(index.string(), false);
  }

  if (FAILED(kxls::CKXEInterface::Create(&g_server))) return false;
  kxls::LogbookSettings& s = g_server->settings;
  s.LogPath = kx::Utf8ToUtf16(logs.string());
  s.IndexFilePath = kx::Utf8ToUtf16(index.string());
  {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "bench");
    g_server->index().files().Load(index.string());
  }
  // The files are no databases: a refresh that opened one would drop it
  // from the index and rewrite the file.
  struct stat before, after;
  ::stat(index.c_str(), &before);
  g_server->index().RefreshFileIndex(false);
  ::stat(index.c_str(), &after);
  if (g_server->index().files().size() != static_cast<size_t>(kFiles) ||
      before.st_mtim.tv_nsec != after.st_mtim.tv_nsec || before.st_ino != after.st_ino) {
    std::fprintf(stderr, "index_bench: the refresh changed the index\n");
    return false;
  }
  return true;
}

void BM_RefreshIndexed(benchmark::State& state) {
  for (auto _ : state) g_server->index().RefreshFileIndex(false);
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_RefreshIndexed)->Unit(benchmark::kMillisecond);

void BM_PlainListing(benchmark::State& state) {
  const std::string logs = (BenchDir() / "Logs").string();
  for (auto _ : state) {
    int found = 0;
    if (DIR* dir = ::opendir(logs.c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        const size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".KXL") == 0) ++found;
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_PlainListing)->Unit(benchmark::kMillisecond);

void BM_ListingWithStat(benchmark::State& state) {
  const std::string logs = (BenchDir() / "Logs").string();
  for (auto _ : state) {
    int found = 0;
    if (DIR* dir = ::opendir(logs.c_str())) {
      std::string path;
      struct stat st;
      while (const dirent* e = ::readdir(dir)) {
        const size_t n = std::strlen(e->d_name);
        if (n > 4 && std::strcmp(e->d_name + n - 4, ".KXL") == 0) {
          path = logs + "/" + e->d_name;
          found += ::stat(path.c_str(), &st) == 0;
        }
      }
      ::closedir(dir);
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ListingWithStat)->Unit(benchmark::kMillisecond);

// Collects files per second of every benchmark for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (!run.error_occurred && it != run.counters.end()) {
        rates[run.benchmark_name()] = it->second.value;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  ::setenv("KX_RUNTIME_LOG", (BenchDir() / "Kestrun.LOG").c_str(), 1);
  if (!Prepare()) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto refresh = reporter.rates.find("BM_RefreshIndexed");
  auto listing = reporter.rates.find("BM_PlainListing");
  auto stat = reporter.rates.find("BM_ListingWithStat");
  if (refresh != reporter.rates.end() && listing != reporter.rates.end() &&
      stat != reporter.rates.end() && refresh->second > 0) {
    const double ratio = stat->second / refresh->second;
    std::printf(
        "\nRefresh of %d indexed files vs a listing with a stat of each file, "
        "same run: ratio %.2f (goal <= 2.0)%s; vs the bare listing: %.2f\n",
        kFiles, ratio, ratio <= 2.0 ? "" : "  ABOVE GOAL", listing->second / refresh->second);
  }
  g_server->Release();
  std::filesystem::remove_all(BenchDir());
  return 0;
}
