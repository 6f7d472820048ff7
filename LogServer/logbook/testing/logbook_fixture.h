// A log server object with a small catalogue, a log directory of its own, a
// clock the test sets, a sink that records the tickers, and helpers that
// read the stores back. Both engines: a test parameter chooses the server
// store (PostgreSQL, skipped without a test server, failing in CI).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "catalogue/catalogue.h"
#include "frame/event_delivery.h"
#include "frame/server_object.h"
#include "logbook/current_logbook.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "store/store.h"
#include "logbook/database_session.h"
#include "logbook/testing/pg_test_server.h"
#include "runtime/named_lock.h"
#include "runtime/reporting.h"
#include "testing/temp_registry.h"
#include "testing/status_assert.h"

namespace kxtest {

// The wall clock, set by the test, and the monotonic clock, which only a
// test's Advance moves on faster than the machine's.
class TestClock final : public kx::EnvWrapper {
 public:
  // Installs itself as the process Env for as long as it lives, and the destructor removes it
  // again.
  TestClock() : EnvWrapper(kx::Env::Default()) { kx::Env::SetForTesting(this); }
  ~TestClock() override { kx::Env::SetForTesting(nullptr); }
  int64_t NowMicros() override { return now_.load(); }
  // The real monotonic clock plus the offset that Advance accumulates, so time still moves with
  // the machine and Advance only jumps ahead.
  int64_t MonotonicNanos() override { return target()->MonotonicNanos() + ahead_.load(); }
  void Set(int64_t micros) { now_.store(micros); }
  void Advance(std::chrono::nanoseconds by) { ahead_.fetch_add(by.count()); }
  // Local time of TZ: y-m-d h:m:s.
  void SetLocal(int y, int mo, int d, int h, int mi, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    // mktime reads the fields in the TZ that SetUp sets, and tm_isdst -1 lets it choose summer or
    // winter time itself; the seconds are scaled to microseconds for NowMicros.
    Set(static_cast<int64_t>(mktime(&t)) * 1000000);
  }

 private:
  std::atomic<int64_t> now_{0};
  std::atomic<int64_t> ahead_{0};
};

// Records the tickers that reach it.
class TickerSink final : public IKXLogEvents {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // Only IUnknown and IKXLogEvents are answered, both with the same pointer.
    if (riid == IID_IUnknown || riid == IID_IKXLogEvents) {
      *ppv = static_cast<IKXLogEvents*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Fixed counts and no deletion: the fixture owns the sink as a member, and TearDown unadvises it
  // before the server goes.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnRequestedLogData(LONG, LONG, LONG*, LONG*, BSTR*, DATE*, BSTR*, BSTR*, LONG*, BSTR*,
                             LONG*, VARIANT_BOOL*, VARIANT*) override {
    return S_OK;
  }
  // Records "cat n start"; a VARIANT_TRUE start prints as -1, so category 5, event 1, started
  // gives "5 1 -1".
  HRESULT OnStartStopLog(LONG cat, LONG n, LONG*, VARIANT_BOOL start) override {
    std::lock_guard<std::mutex> lock(mu_);
    startStops_.push_back(std::to_string(cat) + " " + std::to_string(n) + " " +
                          std::to_string(start));
    return S_OK;
  }
  // Records "eventNo text param2", with the BSTR converted to UTF-8, for example "1 High 0".
  HRESULT OnLogTicker(LONG eventNo, BSTR text, LONG param2) override {
    std::lock_guard<std::mutex> lock(mu_);
    tickers_.push_back(std::to_string(eventNo) + " " + kx::Utf16ToUtf8(kx::AsView(text)) + " " +
                       std::to_string(param2));
    return S_OK;
  }
  // The tickers so far, after the running ones were delivered.
  std::vector<std::string> Tickers() {
    // Waits at most 500 × 5 ms = 2.5 s for running firings to finish, then returns what has
    // arrived even if some are still running.
    for (int i = 0; i < 500 && kxls::ActiveFirings() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::lock_guard<std::mutex> lock(mu_);
    return tickers_;
  }
  std::vector<std::string> StartStops() {
    std::lock_guard<std::mutex> lock(mu_);
    return startStops_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> tickers_, startStops_;
};

enum class Engine { kFile, kServer };

// Names the parameterized instances File and Server.
inline std::string EngineName(const testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::kFile ? "File" : "Server";
}

class LogbookFixture : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // In a skipped test the macro returns from SetUp here, so TearDown meets a null server_, a
    // null point_ and an empty database_, and its guards handle that.
    if (Server()) KX_REQUIRE_PG();
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // Firing counts and reporting are process-wide, so each test starts them afresh.
    kxls::ResetFirings();
    kxls::InitReporting(u"LogServer", 0);  // the module's message texts, to the runtime log
    // The pid and the per-process counter give each test its own directory, even across parallel
    // test processes and repeated tests; leftovers of an earlier run are removed first.
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("logbook_" + std::to_string(::getpid()) + "_" + std::to_string(++counter_));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "Logs");
    kxls::CKXEInterface* raw = nullptr;
    // server_ takes over the created object through Attach.
    ASSERT_EQ(kxls::CKXEInterface::Create(&raw), S_OK);
    server_ = kx::ComPtr<kxls::CKXEInterface>::Attach(raw);
    ASSERT_EQ(server_->FindConnectionPoint(IID_IKXLogEvents, point_.Put()), S_OK);
    // cookie_ keeps the registration so that TearDown can unadvise the sink.
    ASSERT_EQ(point_->Advise(&sink_, &cookie_), S_OK);

    kxls::LogbookSettings& s = server_->settings;
    s.LogPath = Path("Logs");
    s.LastFilePath = Path("data/Plant1_LogbookLF.KXY");
    s.IndexFilePath = Path("data/Plant1_Logbook.KXY");
    s.ComputerName = u"station1";
    s.SystemUserText = u"System";
    s.FastSave = false;
    s.PageEvent = static_cast<int32_t>(kxls::PageMode::kDaily);
    // Server runs keep all logbooks in one database, named from the pid and counter so that
    // concurrent tests do not share it.
    if (Server()) {
      s.UseSqlServer = true;
      database_ = "kx_lb_" + std::to_string(::getpid()) + "_" + std::to_string(counter_);
      s.SqlDatabaseName = u"@SQL@" + kx::Utf8ToUtf16(database_);
      s.DataServer = PgServer();
    }
    // Every test starts at the same local wall time; tests move it with Set, SetLocal or Advance.
    clock_.SetLocal(2026, 12, 12, 10, 0, 0);
    AddCatalogue();
  }

  void TearDown() override {
    if (server_) {
      // The sessions are dropped under the logbook lock, the same lock that CurrentPath and
      // SessionOpen take.
      kxls::NamedLockGuard lock(kxls::LogbookLock(), "test");
      server_->logbook().DiscardSession();
      server_->logbook().DropParkedSession();
    }
    if (point_) point_->Unadvise(cookie_);
    // Called only for its wait, so that firings still running finish before the server is
    // released.
    sink_.Tickers();
    point_.Reset();
    server_.Reset();
    // The database is dropped only after server_ is released, and FORCE also ends any connections
    // still open to it.
    if (Server() && !database_.empty()) DropDatabase();
    kxls::ResetReportingForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool Server() const { return GetParam() == Engine::kServer; }

  // Runs writer(w) for w = 0..n-1 in n child processes, each with its copy
  // of this server, started together; the number of them that said all
  // their entries were taken. They say so on a pipe: an exit status would
  // carry a sanitizer's verdict on threads left at _exit. A child must not
  // use a connection of the parent's: close them before.
  int RunWriterProcesses(int n, const std::function<bool(int)>& writer) {
    // go is a start barrier: every child blocks reading it until the parent closes its write end,
    // and then each read returns end-of-file together. done collects one byte per child that
    // succeeded.
    int go[2], done[2];
    if (::pipe(go) != 0 || ::pipe(done) != 0) return -1;
    std::vector<pid_t> writers;
    for (int w = 0; w < n; ++w) {
      const pid_t pid = ::fork();
      // A failed fork stops creating children, and only those already started run and are counted.
      if (pid < 0) break;
      if (pid == 0) {
        ::close(go[1]);
        ::close(done[0]);
        char c;
        // Retries only after a signal interruption, and ends on end-of-file once the parent closes
        // go[1].
        while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        // The "(void)!" discards write's result without an unused-result warning; _exit then skips
        // the destructors of the copied fixture.
        if (writer(w)) (void)!::write(done[1], "k", 1);
        ::_exit(0);
      }
      writers.push_back(pid);
    }
    ::close(go[0]);
    ::close(go[1]);
    ::close(done[1]);
    // All children are reaped before done is read, so every byte is already in the pipe, and since
    // done[1] is closed the read cannot wait for more.
    for (pid_t pid : writers) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    // One byte more than the number of children, so a single read takes every answer: with 3
    // writers of which 2 succeed, got is 2, and a failed read gives -1.
    std::string answers(static_cast<size_t>(n) + 1, '\0');
    const ssize_t got = ::read(done[0], answers.data(), answers.size());
    ::close(done[0]);
    return static_cast<int>(got);
  }
  // A path below the test's own directory, converted to UTF-16.
  std::u16string Path(const std::string& rel) const { return kx::Utf8ToUtf16((dir_ / rel).string()); }

  // Categories 5 "Alarm" (events 1 "High", 2 "Low"), 60 "User" (1 "LogOn",
  // 2 "LogOff"), 7 "Empty" without events.
  void AddCatalogue() {
    AddCategory(5, u"Alarm", {{1, u"High"}, {2, u"Low"}});
    AddCategory(60, u"User", {{1, u"LogOn"}, {2, u"LogOff"}});
    AddCategory(7, u"Empty", {});
  }
  void AddCategory(int32_t id, std::u16string name,
                   std::vector<std::pair<int32_t, std::u16string>> events) {
    // The requested id goes in through got, and the events are then added under id.
    int32_t got = id;
    ASSERT_EQ(server_->catalogue().AddCategory(name, 0, false, &got, false),
              kxls::RecordAddition::kDone);
    for (auto& [eid, ename] : events) {
      int32_t e = eid;
      ASSERT_EQ(server_->catalogue().AddEvent(id, ename, 0, false, &e, false),
                kxls::RecordAddition::kDone);
    }
  }

  // Wraps the texts in BSTRs that live until Log returns, and passes zero cookie, stamp and param2
  // unless given.
  HRESULT Log(LONG cat, LONG event, std::u16string_view text = u"", ULONG cookie = 0,
              VARIANT* arg = nullptr, DATE stamp = 0, std::u16string_view param1 = u"",
              LONG param2 = 0) {
    kx::BStr t(text), p1(param1);
    return server_->Log(cookie, cat, event, stamp, t.get(), p1.get(), param2, arg);
  }

  // The current logbook's store, as a reader opens it.
  kxdb::StoreParams StoreOf(const std::u16string& logbook) const {
    kxdb::StoreParams p;
    // The file engine keeps one store per logbook at Logs/<name>.KXL, while the server engine
    // keeps all logbooks in the one configured database.
    p.databaseName = Server() ? server_->settings.SqlDatabaseName : Path("Logs/" + kx::Utf16ToUtf8(logbook) + ".KXL");
    p.server = server_->settings.DataServer;
    return p;
  }
  std::u16string EntryTable(const std::u16string& logbook) const {
    // On the server each logbook is its own table named Logbook#<name>, while each file store has
    // a single Logbook table.
    return Server() ? u"\"Logbook#" + logbook + u"\"" : u"\"Logbook\"";
  }
  // Rows of "SELECT <columns> FROM <entry table of logbook> ORDER BY ID".
  std::vector<kxdb::Row> Entries(const std::u16string& logbook, std::u16string_view columns) {
    std::unique_ptr<kxdb::Connection> db;
    std::vector<kxdb::Row> rows;
    EXPECT_KX_OK(kxdb::OpenStore(StoreOf(logbook), false, &db)) << kx::Utf16ToUtf8(logbook);
    // When the open fails, the failure is recorded as a test error and an empty result is
    // returned.
    if (!db) return rows;
    std::u16string sql = u"SELECT " + std::u16string(columns) + u" FROM " + EntryTable(logbook) +
                         u" ORDER BY \"ID\"";
    EXPECT_KX_OK(db->Query(sql, {}, &rows)) << kx::Utf16ToUtf8(sql);
    return rows;
  }
  size_t Count(const std::u16string& logbook) { return Entries(logbook, u"\"ID\"").size(); }
  bool LogbookExists(const std::u16string& logbook) {
    if (!Server()) return std::filesystem::exists(dir_ / "Logs" / (kx::Utf16ToUtf8(logbook) + ".KXL"));
    std::unique_ptr<kxdb::Connection> db;
    bool exists = false;
    if (kxdb::OpenStore(StoreOf(logbook), false, &db).ok()) {
      // The result of TableExists is not checked, so exists stays false when the query fails.
      db->TableExists(u"Logbook#" + logbook, &exists);
    }
    return exists;
  }
  std::u16string CurrentPath() {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "test");
    return server_->settings.CurrentPath;
  }
  bool SessionOpen() {
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "test");
    return server_->logbook().session() != nullptr;
  }

  void DropDatabase() {
    kxdb::StoreParams p;
    // A separate connection is opened just for the DROP; if it cannot be opened, the database is
    // left in place.
    p.databaseName = u"@SQL@";
    p.server = PgServer();
    std::unique_ptr<kxdb::Connection> db;
    if (kxdb::OpenStore(p, false, &db).ok()) {
      db->Execute(u"DROP DATABASE IF EXISTS \"" + kx::Utf8ToUtf16(database_) + u"\" WITH (FORCE)");
    }
  }

  // Yields the marker <not text> instead of failing when the value is not text.
  static std::u16string Text(const kxdb::Value& v) {
    auto* s = std::get_if<std::u16string>(&v);
    return s ? *s : u"<not text>";
  }
  // Bools count as 0 or 1, and any other type yields -999.
  static int64_t Int(const kxdb::Value& v) {
    if (auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
    auto* i = std::get_if<int64_t>(&v);
    return i ? *i : -999;
  }
  // Accepts a Date or a plain double, and any other type yields -999.
  static double DateOf(const kxdb::Value& v) {
    if (auto* d = std::get_if<kxdb::Date>(&v)) return d->value;
    auto* f = std::get_if<double>(&v);
    return f ? *f : -999;
  }

  // Shared by all fixture instances in the process and bumped once per SetUp, which keeps
  // directory and database names unique.
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string database_;
  // Declared before server_, so it is destroyed after it, and the test clock stays installed for
  // the server's whole life.
  TestClock clock_;
  TempRegistry registry_;
  TempRuntimeLog runtimeLog_;
  kx::ComPtr<kxls::CKXEInterface> server_;
  kx::ComPtr<IConnectionPoint> point_;
  TickerSink sink_;
  DWORD cookie_ = 0;
};

}  // namespace kxtest
