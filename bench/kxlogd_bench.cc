// kxlogd against the log service it wraps, in the same run: the daemon as a
// child process reached over loopback HTTP (one synchronous keep-alive
// connection), the same LogService calls made in this process. Prints each
// pair's ratio (HTTP / in-process, entries per second) at the end, and the
// daemon's memory while a client pages through 1,000,000 entries and the
// live tail's latency.
//
//   build/bin/kxlogd_bench [--benchmark_min_time=2]
//
// Each side has a project and registry of its own (KX_REGISTRY,
// XDG_DATA_HOME): the daemons get theirs in their environment, this process
// sets its own before the server is first created.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.h"
#include "log_service.h"
#include "request_parsing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kxlogd_test::HttpClient;

constexpr int kBatch = 1000;
constexpr int kPageSet = 100000;            // entries each side pages through
constexpr int kMemoryEntries = 1000000;     // entries the memory walk pages through
constexpr const char* kToken = "bench-token-0123456789abcdef";
// Entries carry their own times, one millisecond apart, so that every page
// reads about one window of the daemon's walk: the page set in the first
// hour of the day, the ingested batches after it.
constexpr const char* kPageSetStart = "2026-01-01T00:00:00";
constexpr const char* kPageSetEnd = "2026-01-01T01:00:00";
constexpr const char* kIngestStart = "2026-01-01T02:00:00";
constexpr DATE kMilli = 1.0 / 86400000.0;

fs::path Dir() {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("kx_kxlogd_bench_" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "kxlogd_bench: %s\n", what.c_str());
  std::exit(1);
}

DATE TimeOf(const char* iso) {
  DATE d = 0;
  if (!kxlogd::ParseIsoTime(iso, &d)) Die(std::string("bad time ") + iso);
  return d;
}

// The environment of a project's processes: this one's with the project's
// registry and data directory.
std::vector<std::string> ProjectEnvironment(const fs::path& dir) {
  const std::map<std::string, std::string> own = {
      {"KX_REGISTRY", (dir / "registry.reg").string()},
      {"XDG_DATA_HOME", (dir / "data").string()},
      {"KX_RUNTIME_LOG", (dir / "Kestrun.LOG").string()},
      {"KX_SQL_FILE", ""}};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string var = *e;
    if (!own.count(var.substr(0, var.find('=')))) env.push_back(var);
  }
  for (const auto& [k, v] : own) env.push_back(k + "=" + v);
  return env;
}

// Starts a program; its standard output into `out` (-1: /dev/null), its
// standard error into `err`.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out,
            const std::string& err) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> args, vars;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const std::string& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), vars.data()) != 0) {
    Die("cannot start " + argv[0]);
  }
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A project as the tests make one: registered modules, a project without a
// seal, the category Alarm (1001) with its event High (1001).
void MakeProject(const fs::path& dir) {
  fs::create_directories(dir);
  const std::vector<std::string> env = ProjectEnvironment(dir);
  const std::string log = (dir / "kxlog.err").string();
  const std::vector<std::vector<std::string>> steps = {
      {"register"},
      {"init", "--no-seal"},
      {"catalog", "add-category", "Alarm", "--id", "1001"},
      {"catalog", "add-event", "Alarm", "High", "--id", "1001"}};
  for (std::vector<std::string> step : steps) {
    step.insert(step.begin(), KXLOG_PATH);
    int status = 0;
    waitpid(Spawn(step, env, -1, log), &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die("kxlog " + step[1] + " failed, see " + log);
  }
}

// kxlogd on a project of its own and any free loopback port, for the life
// of the object.
class Daemon {
 public:
  explicit Daemon(const std::string& name) {
    const fs::path dir = Dir() / name;
    MakeProject(dir);
    const fs::path conf = dir / "kxlogd.conf";
    std::ofstream(conf) << "port = 0\ntoken_rw = " << kToken << "\n";
    fs::permissions(conf, fs::perms::owner_read | fs::perms::owner_write);
    int fds[2];
    if (pipe(fds) != 0) Die("pipe");
    pid_ = Spawn({KXLOGD_PATH, "--config", conf.string()}, ProjectEnvironment(dir), fds[1],
                 (dir / "kxlogd.err").string());
    close(fds[1]);
    std::string line;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') line += c;
    close(fds[0]);
    port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
    if (port_ == 0) Die("kxlogd did not start, see " + (dir / "kxlogd.err").string());
  }
  ~Daemon() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  unsigned short port() const { return port_; }

 private:
  pid_t pid_ = 0;
  unsigned short port_ = 0;
};

// One batch of entries, one millisecond apart from `first` on.
std::vector<kxlogd::EntryInput> Batch(DATE first, int n) {
  std::vector<kxlogd::EntryInput> batch(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    kxlogd::EntryInput& e = batch[static_cast<size_t>(i)];
    e.category = "1001";
    e.event = "1001";
    e.text = "Tank 1 high";
    e.param1 = "P-1";
    e.param2 = 7;
    e.time = first + i * kMilli;
  }
  return batch;
}

// The same batch as the body of POST /v1/entries.
std::string BatchBody(DATE first, int n) {
  std::string body = "[";
  for (int i = 0; i < n; ++i) {
    body += i ? "," : "";
    body += R"({"category":1001,"event":1001,"text":"Tank 1 high","param1":"P-1","param2":7,"time":")" +
            kxlogd::LocalIsoOf(first + i * kMilli) + "\"}";
  }
  return body + "]";
}

void Post(HttpClient& client, const std::string& body) {
  std::string answer;
  const int status = client.Post("/v1/entries", body, &answer);
  if (status != 201) Die("POST /v1/entries: " + std::to_string(status) + " " + answer);
}

// --- the two sides ----------------------------------------------------

std::unique_ptr<kxlogd::LogService> g_service;
std::unique_ptr<Daemon> g_daemon;

// The in-process service on this process's own project; the page set
// written on first use.
kxlogd::LogService* Service() {
  if (!g_service) {
    std::string error;
    g_service = kxlogd::LogService::Start(&error);
    if (!g_service) Die("LogService: " + error);
    for (int i = 0; i < kPageSet; i += kBatch) {
      size_t stored = 0;
      if (!g_service->Log(Batch(TimeOf(kPageSetStart) + i * kMilli, kBatch), "bench", "", &stored).ok()) Die("Log");
    }
  }
  return g_service.get();
}

// The daemon of the pairs and the live tail; the page set posted on first use.
Daemon& Main() {
  if (!g_daemon) {
    g_daemon = std::make_unique<Daemon>("daemon");
    HttpClient client(g_daemon->port(), kToken);
    for (int i = 0; i < kPageSet; i += kBatch) Post(client, BatchBody(TimeOf(kPageSetStart) + i * kMilli, kBatch));
  }
  return *g_daemon;
}

const std::string kPageQuery =
    std::string("limit=1000&from=") + kPageSetStart + "&to=" + kPageSetEnd;

void BM_InProcessPage(benchmark::State& state) {
  kxlogd::LogService* service = Service();
  kxlogd::EntryQuery q;
  q.limit = kBatch;
  q.from = TimeOf(kPageSetStart);
  q.to = TimeOf(kPageSetEnd);
  std::vector<kxlogd::EntryRow> rows;
  size_t items = 0;
  for (auto _ : state) {
    bool more = false;
    if (!service->Page(q, &rows, &more).ok()) return state.SkipWithError("Page failed");
    items += rows.size();
    // At the end, from the start again.
    if (more && !rows.empty()) {
      q.after = rows.back().key;
    } else {
      q.after.reset();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_InProcessPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpPage(benchmark::State& state) {
  HttpClient client(Main().port(), kToken);
  std::string cursor, answer;
  size_t items = 0;
  for (auto _ : state) {
    const std::string target = "/v1/entries?" + kPageQuery + (cursor.empty() ? "" : "&cursor=" + cursor);
    if (client.Get(target, &answer) != 200) return state.SkipWithError("GET /v1/entries failed");
    // Count the rows without parsing them all: the client's cost is not the daemon's.
    for (size_t at = answer.find("\"cursor\":"); at != std::string::npos; at = answer.find("\"cursor\":", at + 1)) {
      ++items;
    }
    cursor = kxlogd_test::NextCursor(answer);
  }
  state.SetItemsProcessed(static_cast<int64_t>(items));
}
BENCHMARK(BM_HttpPage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InProcessBatchLog(benchmark::State& state) {
  kxlogd::LogService* service = Service();
  static DATE next = TimeOf(kIngestStart);
  for (auto _ : state) {
    const std::vector<kxlogd::EntryInput> batch = Batch(next, kBatch);
    next += kBatch * kMilli;
    size_t stored = 0;
    if (!service->Log(batch, "bench", "", &stored).ok() || stored != static_cast<size_t>(kBatch)) return state.SkipWithError("Log failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_InProcessBatchLog)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_HttpBatchPost(benchmark::State& state) {
  HttpClient client(Main().port(), kToken);
  static DATE next = TimeOf(kIngestStart);
  std::string answer;
  for (auto _ : state) {
    const std::string body = BatchBody(next, kBatch);
    next += kBatch * kMilli;
    if (client.Post("/v1/entries", body, &answer) != 201) return state.SkipWithError("POST failed");
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_HttpBatchPost)->Unit(benchmark::kMillisecond)->UseRealTime();

// --- the daemon's memory while a client pages through 1,000,000 entries ---

// A field of /proc/<pid>/status in MB.
double StatusMb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024.0;  // kB
    }
  }
  return 0;
}

void BM_HttpPageMemory(benchmark::State& state) {
  Daemon daemon("memory");
  HttpClient client(daemon.port(), kToken);
  const DATE start = TimeOf(kPageSetStart);
  for (int i = 0; i < kMemoryEntries; i += kBatch) Post(client, BatchBody(start + i * kMilli, kBatch));
  // The peak of the filling is not the walk's: VmHWM starts again from here.
  std::ofstream(("/proc/" + std::to_string(daemon.pid()) + "/clear_refs")) << "5";
  const double before = StatusMb(daemon.pid(), "VmRSS");
  std::atomic<bool> walking{true};
  std::atomic<double> sampled{before};
  std::thread sampler([&] {
    while (walking) {
      sampled = std::max(sampled.load(), StatusMb(daemon.pid(), "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  size_t rows = 0, pages = 0;
  for (auto _ : state) {
    std::string cursor, answer;
    do {
      if (client.Get("/v1/entries?limit=1000" + (cursor.empty() ? "" : "&cursor=" + cursor), &answer) != 200) {
        walking = false;
        sampler.join();
        return state.SkipWithError("GET /v1/entries failed");
      }
      ++pages;
      for (size_t at = answer.find("\"cursor\":"); at != std::string::npos; at = answer.find("\"cursor\":", at + 1)) {
        ++rows;
      }
      cursor = kxlogd_test::NextCursor(answer);
    } while (!cursor.empty());
  }
  walking = false;
  sampler.join();
  const double peak = std::max(sampled.load(), StatusMb(daemon.pid(), "VmHWM"));
  const double after = StatusMb(daemon.pid(), "VmRSS");
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["pages"] = static_cast<double>(pages);
  state.counters["rss_start_MB"] = before;
  state.counters["rss_peak_MB"] = peak;
  state.counters["rss_end_MB"] = after;
  state.counters["peak_growth_MB"] = peak - before;
  state.SetItemsProcessed(static_cast<int64_t>(rows));
  if (rows != static_cast<size_t>(kMemoryEntries)) state.SkipWithError("the walk missed entries");
}
BENCHMARK(BM_HttpPageMemory)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// --- the live tail: from a POST's answer to the entry on an open stream ---

constexpr int kTailRate = 200, kTailSeconds = 10, kTailEntries = kTailRate * kTailSeconds;

void BM_HttpLiveTail(benchmark::State& state) {
  Daemon& daemon = Main();
  using Ns = std::chrono::nanoseconds;
  std::unique_ptr<std::atomic<int64_t>[]> arrived(new std::atomic<int64_t>[kTailEntries]);
  std::vector<int64_t> answered(kTailEntries, 0);
  for (int i = 0; i < kTailEntries; ++i) arrived[i] = 0;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(daemon.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return state.SkipWithError("cannot connect for the stream");
  }
  const std::string request = std::string("GET /v1/entries/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                              "Authorization: Bearer " + kToken + "\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return state.SkipWithError("cannot ask for the stream");
  }
  std::atomic<bool> open{false};
  // Reads the events as they come: the time each "lt-<n>" arrives.
  std::thread reader([&] {
    std::string pending;
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) {
      const int64_t now = std::chrono::duration_cast<Ns>(Clock::now().time_since_epoch()).count();
      pending.append(buf, static_cast<size_t>(n));
      if (pending.find("retry:") != std::string::npos) open = true;
      size_t line;
      while ((line = pending.find('\n')) != std::string::npos) {
        const size_t at = pending.find("\"text\":\"lt-");
        if (pending.compare(0, 6, "data: ") == 0 && at < line) {
          const int k = std::atoi(pending.c_str() + at + 11);
          if (k >= 0 && k < kTailEntries) arrived[k] = now;
        }
        pending.erase(0, line + 1);
      }
    }
  });
  for (int i = 0; i < 100 && !open; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  HttpClient client(daemon.port(), kToken);
  std::string answer;
  for (auto _ : state) {
    const Clock::time_point begin = Clock::now();
    for (int k = 0; k < kTailEntries; ++k) {
      std::this_thread::sleep_until(begin + std::chrono::microseconds(1000000 / kTailRate) * k);
      const std::string body = R"({"category":1001,"event":1001,"text":"lt-)" + std::to_string(k) + "\"}";
      if (client.Post("/v1/entries", body, &answer) != 201) {
        state.SkipWithError("POST failed");
        break;
      }
      answered[static_cast<size_t>(k)] = std::chrono::duration_cast<Ns>(Clock::now().time_since_epoch()).count();
    }
    // The last ones a few ticks of the tail later.
    for (int i = 0; i < 50 && arrived[kTailEntries - 1] == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  shutdown(fd, SHUT_RDWR);
  reader.join();
  close(fd);
  std::vector<double> ms;
  size_t missing = 0;
  for (int k = 0; k < kTailEntries; ++k) {
    if (arrived[k] == 0) {
      ++missing;
      continue;
    }
    // An event may come before the answer to its POST: no wait at all.
    ms.push_back(std::max<int64_t>(0, arrived[k] - answered[static_cast<size_t>(k)]) / 1e6);
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = pct(0.50);
  state.counters["p95_ms"] = pct(0.95);
  state.counters["p99_ms"] = pct(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["missing"] = static_cast<double>(missing);
}
BENCHMARK(BM_HttpLiveTail)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// Collects entries per second and the counters of every benchmark.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      for (const auto& [name, counter] : run.counters) values[run.run_name.function_name][name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Get(const std::string& bench, const std::string& counter) const {
    auto b = values.find(bench);
    if (b == values.end()) return -1;
    auto c = b->second.find(counter);
    return c == b->second.end() ? -1 : c->second;
  }
  std::map<std::string, std::map<std::string, double>> values;
};

void PrintRatio(const RatioReporter& r, const char* http, const char* inProcess, double goal) {
  const double h = r.Get(http, "items_per_second"), p = r.Get(inProcess, "items_per_second");
  if (h < 0 || p <= 0) return;
  const double ratio = h / p;
  std::printf("%-22s %10.0f/s  vs %-22s %10.0f/s  ratio %.2f (goal >= %.1f)%s\n", http, h, inProcess, p,
              ratio, goal, ratio >= goal ? "" : "  BELOW GOAL");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This process's own project, before anything reads the registry.
  const fs::path own = Dir() / "inprocess";
  MakeProject(own);
  for (const std::string& var : ProjectEnvironment(own)) {
    const size_t eq = var.find('=');
    setenv(var.substr(0, eq).c_str(), var.substr(eq + 1).c_str(), 1);
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios (kxlogd over HTTP / LogService in-process, entries per second, same run):\n");
  PrintRatio(reporter, "BM_HttpBatchPost", "BM_InProcessBatchLog", 0.5);
  PrintRatio(reporter, "BM_HttpPage", "BM_InProcessPage", 0.5);
  if (const double peak = reporter.Get("BM_HttpPageMemory", "rss_peak_MB"); peak >= 0) {
    const double start = reporter.Get("BM_HttpPageMemory", "rss_start_MB");
    std::printf("Memory paging %d entries: RSS %.1f MB at the start, peak %.1f MB, %.1f MB at the end; "
                "peak - start %.1f MB (goal < 32)%s\n",
                kMemoryEntries, start, peak, reporter.Get("BM_HttpPageMemory", "rss_end_MB"), peak - start,
                peak - start < 32 ? "" : "  ABOVE GOAL");
  }
  if (const double p95 = reporter.Get("BM_HttpLiveTail", "p95_ms"); p95 >= 0) {
    std::printf("Live tail at %d entries/s: p50 %.1f ms, p95 %.1f ms, p99 %.1f ms, missing %.0f (goal p95 <= 250)%s\n",
                kTailRate, reporter.Get("BM_HttpLiveTail", "p50_ms"), p95,
                reporter.Get("BM_HttpLiveTail", "p99_ms"), reporter.Get("BM_HttpLiveTail", "missing"),
                p95 <= 250 ? "" : "  ABOVE GOAL");
  }
  g_daemon.reset();
  g_service.reset();
  fs::remove_all(Dir());
  return 0;
}
