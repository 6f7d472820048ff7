// The cost of reading entries back: GetLogData against raw SQLite doing the
// same work in the same run.
//  - Collect: 30 logbooks x 30,000 entries, a category filter that keeps
//    10%, sorted by Date. Raw: ATTACH each file, INSERT ... SELECT into a
//    temporary table, then read it with ORDER BY Date.
//  - Memory and scaling: one logbook of 1,000,000 entries read whole; the
//    query's peak memory against the bytes of the arrays and strings it
//    returns, and its time against that of 100,000 entries.
//
//   build/bin/query_bench [--benchmark_min_time=1]
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "frame/server_object.h"
#include "history/logbook_index.h"
#include "kx/bstr.h"
#include "kx/oleauto.h"
#include "kx/utf.h"
#include "store/schema.h"
#include "store/sqlite_store.h"
#include "runtime/named_lock.h"

namespace {

namespace fs = std::filesystem;

constexpr int kLogbooks = 30, kPerLogbook = 30000, kCategories = 10;

fs::path Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kx_query_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string Name(int i) { return "lb" + std::to_string(100 + i); }

// A logbook file of n entries; dates interleave across logbooks.
void MakeLogbook(const fs::path& path, int n, int offset, int stride) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  for (const std::u16string& s : kxls::FileSchemaStatements(kxdb::SqliteDialect(), kxls::StoreLayout::kIdentifiers)) {
    sqlite3_exec(db, kx::Utf16ToUtf8(s).c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO Logbook (CatID, Event, User, Date, Text, TextID, Param1, Param2, "
                     "HasNotes, SortBuffer, UTCDate, Machine) VALUES (?, 1, 'operator', ?, "
                     "'Tank 4 level high', '', 'p1', 7, 0, ?, ?, 'station1')",
                     -1, &st, nullptr);
  const std::string name = path.stem().string();
  for (int i = 0; i < n; ++i) {
    const double date = 46000 + (static_cast<double>(i) * stride + offset) / 86400.0;
    sqlite3_bind_int(st, 1, 1 + i % kCategories);
    sqlite3_bind_double(st, 2, date);
    sqlite3_bind_text(st, 3, name.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_double(st, 4, date);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

kxls::CKXEInterface* Server(const fs::path& logs, const std::vector<std::string>& names) {
  kxls::CKXEInterface* s = nullptr;
  kxls::CKXEInterface::Create(&s);
  s->settings.LogPath = kx::Utf8ToUtf16(logs.string());
  s->settings.IndexFilePath = kx::Utf8ToUtf16((logs / "index.KXY").string());
  kxls::NamedLockGuard lock(kxls::LogbookLock(), "bench");
  for (const std::string& n : names) {
    s->index().AddToFileIndex(s->index().IndexKeyOf(kx::Utf8ToUtf16(n)), 46000, 46100);
  }
  return s;
}

struct Collection {
  fs::path logs = Dir() / "collect";
  kxls::CKXEInterface* server = nullptr;
  Collection() {
    fs::create_directories(logs);
    std::vector<std::string> names;
    for (int i = 0; i < kLogbooks; ++i) {
      MakeLogbook(logs / (Name(i) + ".KXL"), kPerLogbook, i, kLogbooks);
      names.push_back(Name(i));
    }
    server = Server(logs, names);
    // Months of logbooks are files nobody wrote into for a while: their
    // ranges are read once and then trusted by their stamps. A stamp is
    // kept only two seconds after the file's last change, so the timed
    // queries begin after that and one query that reads every range.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    server->index().RefreshFileIndex(false);
  }
};
Collection& Shared() {
  static Collection c;
  return c;
}

// Calls GetLogData for everything (or one logbook) and frees the result.
LONG Query(kxls::CKXEInterface* s, LONG category, const std::string& logbook) {
  kx::BStr name(kx::Utf8ToUtf16(logbook));
  LONG *c = nullptr, *e = nullptr, *p2 = nullptr, *ids = nullptr, count = 0;
  BSTR *users = nullptr, *texts = nullptr, *p1 = nullptr, *files = nullptr;
  DATE* dates = nullptr;
  VARIANT_BOOL* notes = nullptr;
  s->GetLogData(0, category ? 1 : 0, &category, 1033, name.get(), nullptr, 0, 0, 0, &c, &e, &users,
                &dates, &texts, &p1, &p2, &files, &ids, &notes, nullptr, &count);
  for (LONG i = 0; i < count; ++i) {
    for (BSTR* a : {users, texts, p1, files}) SysFreeString(a[i]);
  }
  for (void* a : std::initializer_list<void*>{c, e, users, dates, texts, p1, p2, files, ids, notes}) {
    CoTaskMemFree(a);
  }
  return count;
}

void BM_ServerCollect(benchmark::State& state) {
  Collection& c = Shared();
  LONG n = 0;
  for (auto _ : state) n = Query(c.server, 1, "");
  state.counters["entries"] = n;
}

void BM_RawCollect(benchmark::State& state) {
  Collection& c = Shared();
  int64_t n = 0;
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open("", &db);
    sqlite3_exec(db, "CREATE TEMP TABLE t (ID, CatID, Event, User, Date, Text, TextID, Param1, "
                     "Param2, HasNotes, SortBuffer, UTCDate, Machine)", nullptr, nullptr, nullptr);
    for (int i = 0; i < kLogbooks; ++i) {
      const std::string attach = "ATTACH DATABASE '" + (c.logs / (Name(i) + ".KXL")).string() + "' AS lb";
      sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr);
      sqlite3_exec(db, "INSERT INTO t SELECT ID, CatID, Event, User, Date, Text, TextID, Param1, "
                       "Param2, HasNotes, SortBuffer, UTCDate, Machine FROM lb.Logbook WHERE CatID IN (1)",
                   nullptr, nullptr, nullptr);
      sqlite3_exec(db, "DETACH DATABASE lb", nullptr, nullptr, nullptr);
    }
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "SELECT * FROM t ORDER BY Date", -1, &st, nullptr);
    n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      for (int col = 0; col < 13; ++col) benchmark::DoNotOptimize(sqlite3_column_text16(st, col));
      ++n;
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  state.counters["entries"] = static_cast<double>(n);
}

BENCHMARK(BM_ServerCollect)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_RawCollect)->Unit(benchmark::kMillisecond)->MinTime(2);

// Collects each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// Reads one logbook whole in a child process, so that its peak memory is
// the query's own: prints count, seconds, peak growth and returned bytes.
void MeasureWhole(kxls::CKXEInterface* s, const std::string& logbook, double* seconds,
                  double* peakBytes, double* returnedBytes) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::ofstream("/proc/self/clear_refs") << "5";  // restart the high-water mark
    const long before = StatusKb("VmRSS:");
    kx::BStr name(kx::Utf8ToUtf16(logbook));
    LONG *c = nullptr, *e = nullptr, *p2 = nullptr, *ids = nullptr, count = 0;
    BSTR *users = nullptr, *texts = nullptr, *p1 = nullptr, *files = nullptr;
    DATE* dates = nullptr;
    VARIANT_BOOL* notes = nullptr;
    const auto t0 = std::chrono::steady_clock::now();
    s->GetLogData(0, 0, nullptr, 1033, name.get(), nullptr, 0, 0, 0, &c, &e, &users, &dates,
                  &texts, &p1, &p2, &files, &ids, &notes, nullptr, &count);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const long peak = StatusKb("VmHWM:");
    // Arrays plus each string's length prefix, units and terminator.
    double bytes = static_cast<double>(count) * (4 * 4 + 8 + 2 + 4 * sizeof(BSTR));
    for (LONG i = 0; i < count; ++i) {
      for (BSTR* a : {users, texts, p1, files}) bytes += 4 + SysStringByteLen(a[i]) + 2;
    }
    char buf[128];
    const int n = std::snprintf(buf, sizeof buf, "%f %f %f", secs, (peak - before) * 1024.0, bytes);
    (void)!::write(fds[1], buf, static_cast<size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[128] = {};
  (void)!::read(fds[0], buf, sizeof buf - 1);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  std::sscanf(buf, "%lf %lf %lf", seconds, peakBytes, returnedBytes);
}

}  // namespace

int main(int argc, char** argv) {
  ::setenv("KX_SQL_FILE", "", 1);  // no diagnostic file
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double server = reporter.times["BM_ServerCollect/min_time:2.000"];
  const double raw = reporter.times["BM_RawCollect/min_time:2.000"];
  if (raw > 0) {
    std::printf("collect 30 x 30000, 10%%, sorted: server / raw time %.2f (goal <= 1.25)\n", server / raw);
  }

  const fs::path logs = Dir() / "whole";
  fs::create_directories(logs);
  MakeLogbook(logs / "big.KXL", 1000000, 0, 1);
  MakeLogbook(logs / "small.KXL", 100000, 0, 1);
  kxls::CKXEInterface* s = Server(logs, {"big", "small"});
  double bigSecs = 0, bigPeak = 0, bigBytes = 0, smallSecs = 0, smallPeak = 0, smallBytes = 0;
  MeasureWhole(s, "small", &smallSecs, &smallPeak, &smallBytes);
  MeasureWhole(s, "big", &bigSecs, &bigPeak, &bigBytes);
  std::printf("1,000,000 entries: %.2f s, peak memory %.0f MB for %.0f MB returned: ratio %.2f (goal <= 2)\n",
              bigSecs, bigPeak / 1e6, bigBytes / 1e6, bigBytes > 0 ? bigPeak / bigBytes : 0.0);
  std::printf("time 1,000,000 / 100,000 entries: %.2f (goal <= 12)\n",
              smallSecs > 0 ? bigSecs / smallSecs : 0.0);
  s->Release();
  Shared().server->Release();
  std::error_code ec;
  fs::remove_all(Dir(), ec);
  return 0;
}
