#include "logbook/current_logbook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <vector>

#include "catalogue/catalogue.h"
#include "history/file_index.h"
#include "kx/bstr.h"
#include "logbook/create_db.h"
#include "logbook/last_file_marker.h"
#include "logbook/period_name.h"
#include "logbook/testing/logbook_fixture.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using kxtest::Engine;
namespace fs = std::filesystem;

int64_t LocalMicros(int y, int mo, int d, int h, int mi, int s) {
  kxtest::TestClock clock;
  clock.SetLocal(y, mo, d, h, mi, s);
  return clock.NowMicros();
}

std::string Bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PeriodName, EveryModeByTheLocalCalendar) {
  ::setenv("TZ", "Europe/Berlin", 1);
  ::tzset();
  const int32_t daily = 0, weekly = 1, monthly = 2, yearly = 3, trigger = 4, never = 5,
                interval = 6;
  struct Case {
    int32_t mode;
    int32_t interval;
    int64_t now;
    const char16_t* name;
  } cases[] = {
      {daily, 0, LocalMicros(2026, 12, 12, 23, 59, 59), u"2026-12-12"},
      {daily, 0, LocalMicros(2026, 12, 13, 0, 0, 0), u"2026-12-13"},
      // Thursday 1 January: the days before the first Monday are week 00.
      {weekly, 0, LocalMicros(2026, 1, 1, 12, 0, 0), u"2026-00"},
      {weekly, 0, LocalMicros(2026, 1, 4, 23, 59, 59), u"2026-00"},
      {weekly, 0, LocalMicros(2026, 1, 5, 0, 0, 0), u"2026-01"},
      {monthly, 0, LocalMicros(2026, 2, 28, 23, 0, 0), u"2026-02"},
      {yearly, 0, LocalMicros(2026, 12, 31, 23, 59, 59), u"2026"},
      {trigger, 0, LocalMicros(2026, 12, 12, 8, 5, 9), u"2026-12-12#08-05-09"},
      {never, 0, LocalMicros(2026, 12, 12, 8, 5, 9), u"kept"},
      // Half past midnight on the day summer time starts is still that
      // day by the local calendar, 22:30 UTC of the day before.
      {daily, 0, LocalMicros(2026, 3, 29, 0, 30, 0), u"2026-03-29"},
      {daily, 0, LocalMicros(2026, 3, 29, 3, 30, 0), u"2026-03-29"},
      // The hour of UTC seconds: 1796378400 is 2026-12-04 10:00:00 UTC.
      {interval, 3600, 1796378399LL * 1000000, u"498993"},
      {interval, 3600, 1796378400LL * 1000000, u"498994"},
  };
  for (const Case& c : cases) {
    std::u16string name;
    ASSERT_TRUE(PeriodName(c.mode, c.interval, u"kept", c.now, &name)) << c.mode;
    EXPECT_EQ(name, c.name) << c.mode << " " << c.now;
  }
  std::u16string name;
  EXPECT_FALSE(PeriodName(9, 0, u"", 0, &name));
  EXPECT_FALSE(PeriodName(-1, 0, u"", 0, &name));
  EXPECT_FALSE(PeriodName(interval, 0, u"", 0, &name));
}

TEST(PeriodName, LogbookNamesAreOnePathComponent) {
  for (const char16_t* bad : {u"", u".", u"..", u"a/b", u"/abs", u"../up", u"a\\b"}) {
    EXPECT_FALSE(IsValidLogbookName(bad)) << kx::Utf16ToUtf8(bad);
  }
  EXPECT_FALSE(IsValidLogbookName(std::u16string(u"a\0b", 3)));
  // ".." inside a name leads nowhere without a separator.
  for (const char16_t* good : {u"2026-12-12", u"Batch 7", u"a.b", u"2026-12-12#10-00-00", u"\u00e4",
                               u"Shift..A", u"...", u"a.."}) {
    EXPECT_TRUE(IsValidLogbookName(good)) << kx::Utf16ToUtf8(good);
  }
}

class CurrentLogbook : public kxtest::LogbookFixture {};

TEST_P(CurrentLogbook, MidnightStartsANewLogbookNamedByTheNewDate) {
  clock_.SetLocal(2026, 12, 12, 23, 59, 59);
  ASSERT_EQ(Log(5, 1, u"before"), S_OK);
  clock_.SetLocal(2026, 12, 13, 0, 0, 0);
  ASSERT_EQ(Log(5, 2, u"after"), S_OK);
  ASSERT_EQ(Log(5, 2, u"same day"), S_OK);

  EXPECT_EQ(Count(u"2026-12-12"), 1u);
  EXPECT_EQ(Count(u"2026-12-13"), 2u);
  EXPECT_EQ(sink_.Tickers(), (std::vector<std::string>{"1 2026-12-12 0", "1 2026-12-13 0"}));
  // The last-file marker names the current logbook in UTF-16LE after FF FE.
  EXPECT_EQ(Bytes(dir_ / "data/Plant1_LogbookLF.KXY"),
            std::string("\xFF\xFE" "2\0" "0\0" "2\0" "6\0" "-\0" "1\0" "2\0" "-\0" "1\0" "3\0", 22));
}

TEST_P(CurrentLogbook, AnEntryRowHoldsWhatWasLogged) {
  clock_.SetLocal(2026, 12, 12, 10, 30, 15);
  ASSERT_EQ(Log(5, 1, u"Tank 1 high", 0, nullptr, 0, u"P-1", 42), S_OK);
  auto rows = Entries(u"2026-12-12",
                      u"\"CatID\", \"Event\", \"User\", \"Machine\", \"Text\", \"Param1\", "
                      u"\"Param2\", \"HasNotes\", \"SortBuffer\", \"Date\", \"UTCDate\"");
  ASSERT_EQ(rows.size(), 1u);
  const kxdb::Row& r = rows[0];
  EXPECT_EQ(Int(r[0]), 5);
  EXPECT_EQ(Int(r[1]), 1);
  EXPECT_EQ(Text(r[2]), u"System");
  EXPECT_EQ(Text(r[3]), u"station1");
  EXPECT_EQ(Text(r[4]), u"Tank 1 high");
  EXPECT_EQ(Text(r[5]), u"P-1");
  EXPECT_EQ(Int(r[6]), 42);
  EXPECT_EQ(Int(r[7]), 0);
  EXPECT_EQ(Text(r[8]), u"2026-12-12");
  // 10:30:15 local (CET) and 09:30:15 UTC.
  const double local = 46368.0 + (10 * 3600 + 30 * 60 + 15) / 86400.0;
  EXPECT_NEAR(DateOf(r[9]), local, 1e-6);
  EXPECT_NEAR(DateOf(r[10]), local - 1.0 / 24, 1e-6);
}

TEST_P(CurrentLogbook, AnIntervalPagesWithTheUtcHourAndIsNamedByTheLocalTime) {
  server_->settings.PageEvent = static_cast<int32_t>(PageMode::kInterval);
  server_->settings.PageEventInterval = 3600;
  clock_.SetLocal(2026, 12, 12, 10, 59, 59);  // 09:59:59 UTC
  ASSERT_EQ(Log(5, 1), S_OK);
  clock_.SetLocal(2026, 12, 12, 10, 30, 0);   // the same UTC hour, earlier: no new logbook
  ASSERT_EQ(Log(5, 1), S_OK);
  clock_.SetLocal(2026, 12, 12, 11, 0, 0);    // the next hour of UTC seconds
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12#10-59-59"), 2u);
  EXPECT_EQ(Count(u"2026-12-12#11-00-00"), 1u);
  EXPECT_EQ(sink_.Tickers(), (std::vector<std::string>{"1 2026-12-12#10-59-59 0",
                                                       "1 2026-12-12#11-00-00 0"}));
}

TEST_P(CurrentLogbook, ATemplateNamesTheLogbookWhileThePeriodDecidesWhenToPage) {
  server_->settings.FileName = u"Batch7";
  ASSERT_EQ(Log(5, 1), S_OK);
  ASSERT_EQ(Log(5, 1), S_OK);
  clock_.SetLocal(2026, 12, 13, 9, 0, 0);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"Batch7"), 3u);
  EXPECT_EQ(sink_.Tickers(), (std::vector<std::string>{"1 Batch7 0", "1 Batch7 0"}));
}

TEST_P(CurrentLogbook, ANameOutsideTheLogPathIsRefusedForTheTime) {
  server_->settings.FileName = u"../evil";
  clock_.SetLocal(2026, 12, 12, 10, 0, 0);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12#10-00-00"), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "evil.KXL"));
  EXPECT_NE(runtimeLog_.Text().find("../evil"), std::string::npos) << runtimeLog_.Text();
}

TEST_P(CurrentLogbook, AnUnknownPageEventStoresNothingAndSaysSoOnce) {
  server_->settings.PageEvent = 9;
  EXPECT_EQ(Log(5, 1), S_FALSE);
  EXPECT_EQ(Log(5, 1), S_FALSE);
  EXPECT_FALSE(SessionOpen());
  EXPECT_TRUE(fs::is_empty(dir_ / "Logs"));
  const std::string log = runtimeLog_.Text();
  const size_t first = log.find("PageEvent 9");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("PageEvent 9", first + 1), std::string::npos) << log;
}

// Counts the file-system calls of the logbook's opening.
class CountingEnv final : public kx::EnvWrapper {
 public:
  CountingEnv() : EnvWrapper(kx::Env::Default()) {}
  bool FileExists(const std::string& p) override {
    ++calls;
    return target()->FileExists(p);
  }
  kx::Status CreateDirectories(const std::string& p) override {
    ++calls;
    return target()->CreateDirectories(p);
  }
  int calls = 0;
};

TEST_P(CurrentLogbook, OpeningAnOpenLogbookOfTheSamePeriodTouchesNoStore) {
  server_->settings.FastSave = true;
  ASSERT_EQ(Log(5, 1), S_OK);
  NamedLockGuard lock(LogbookLock(), "test");
  LogbookSession* open = server_->logbook().session();
  ASSERT_NE(open, nullptr);
  CountingEnv counting;
  kx::Env::SetForTesting(&counting);
  if (Server()) server_->settings.DataServer = u"/nonexistent";  // any store call would fail
  EXPECT_EQ(server_->logbook().OpenLogbook(), kxls::CurrentLogbook::Opening::kOpened);
  kx::Env::SetForTesting(&clock_);
  EXPECT_EQ(counting.calls, 0);
  EXPECT_EQ(server_->logbook().session(), open);
}

TEST_P(CurrentLogbook, ExitClosesTheLogbookAndReports) {
  server_->settings.FastSave = true;
  ASSERT_EQ(Log(5, 1), S_OK);
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().ExitLogbook();
    EXPECT_EQ(server_->logbook().session(), nullptr);
    EXPECT_EQ(server_->logbook().parkedSession(), nullptr);
  }
  EXPECT_EQ(Count(u"2026-12-12"), 1u);
  const std::string log = runtimeLog_.Text();
  EXPECT_NE(log.find("logserver is terminating ..."), std::string::npos) << log;
  EXPECT_NE(log.find("... terminated"), std::string::npos) << log;
}

TEST_P(CurrentLogbook, AKeptConnectionServesOnlyTheStoreItWasOpenedFor) {
  if (!Server()) GTEST_SKIP() << "server stores only";
  ASSERT_EQ(Log(5, 1), S_OK);
  server_->settings.DataServer = Path("no-server-here");
  EXPECT_EQ(Log(5, 1), E_FAIL);  // not written through the kept connection
  server_->settings.DataServer = kxtest::PgServer();
  EXPECT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 2u);
}

TEST_P(CurrentLogbook, ALogPathWithATrailingSlashKeepsOneIndexEntryPerLogbook) {
  kx::BStr path(kx::Utf8ToUtf16((dir_ / "Logs").string() + "/"));
  ASSERT_EQ(server_->SetLogFilePath(path.get()), S_OK);
  clock_.SetLocal(2026, 12, 12, 6, 0, 0);
  ASSERT_EQ(Log(5, 1), S_OK);
  LONG count = 0;
  BSTR* names = nullptr;
  ASSERT_EQ(server_->EnumLogFiles(&names, &count), S_OK);  // a refresh between the entries
  for (LONG i = 0; i < count; ++i) SysFreeString(names[i]);
  CoTaskMemFree(names);
  clock_.SetLocal(2026, 12, 12, 8, 0, 0);
  ASSERT_EQ(Log(5, 1), S_OK);
  kx::BStr name(u"2026-12-12");
  DATE from = 0, to = 0;
  EXPECT_EQ(server_->LogFileInfo(name.get(), &from, &to), S_FALSE);  // indexed
  EXPECT_NEAR(from, 46368.25, 1e-6);
  EXPECT_NEAR(to, 46368.0 + 8.0 / 24, 1e-6);
}

// A reader that asks for everything up to a logbook's last date must get
// its last entry: the indexed range holds the dates as stored, also where
// the engine rounds them (timestamp(3) on the server).
TEST_P(CurrentLogbook, TheIndexedRangeIsTheStoredDatesExactly) {
  const DATE ms = 1.0 / 86400000;
  ASSERT_EQ(Log(5, 1, u"", 0, nullptr, 46368.25), S_OK);  // the range is read once, then kept
  for (double frac : {0.6, 0.4, 0.99}) {
    ASSERT_EQ(Log(5, 1, u"", 0, nullptr, 46368.5 + frac * ms), S_OK);
  }
  DATE stored = 0;
  for (const kxdb::Row& r : Entries(u"2026-12-12", u"\"Date\"")) stored = std::max(stored, DateOf(r[0]));
  kx::BStr name(u"2026-12-12");
  DATE from = 0, to = 0;
  ASSERT_EQ(server_->LogFileInfo(name.get(), &from, &to), S_FALSE);  // indexed
  EXPECT_EQ(from, 46368.25);
  EXPECT_EQ(to, stored);
}

// A second server object of its own state stands for another process of
// the project (kxlog beside kxlogd): it shares only the stores and files.
class CurrentLogbookOfOthers : public kxtest::LogbookFixture {
 protected:
  kx::ComPtr<CKXEInterface> Other(const LogbookSettings& settings) {
    CKXEInterface* raw = nullptr;
    EXPECT_EQ(CKXEInterface::Create(&raw), S_OK);
    auto other = kx::ComPtr<CKXEInterface>::Attach(raw);
    other->settings = settings;
    int32_t id = 5, event = 1;
    EXPECT_EQ(other->catalogue().AddCategory(u"Alarm", 0, false, &id, false),
              RecordAddition::kDone);
    EXPECT_EQ(other->catalogue().AddEvent(5, u"High", 0, false, &event, false),
              RecordAddition::kDone);
    others_.push_back(other);
    return other;
  }
  static HRESULT LogOn(CKXEInterface& server, std::u16string_view text) {
    kx::BStr t(text), p1(u"");
    return server.Log(0, 5, 1, 0, t.get(), p1.get(), 0, nullptr);
  }
  void TearDown() override {
    for (auto& other : others_) {
      NamedLockGuard lock(LogbookLock(), "test");
      other->logbook().DiscardSession();
      other->logbook().DropParkedSession();
    }
    others_.clear();
    LogbookFixture::TearDown();
  }

 private:
  std::vector<kx::ComPtr<CKXEInterface>> others_;
};

// Another process begins a logbook by name while this one keeps its own
// open (kxlog log --new-file beside kxlogd): this one's next entry goes
// there too, so that the project never has two current logbooks.
TEST_P(CurrentLogbookOfOthers, TheNextEntryGoesWhereAnotherProcessBeganALogbook) {
  LogbookSettings& s = server_->settings;
  s.PageEvent = static_cast<int32_t>(PageMode::kNever);
  s.FastSave = true;
  kx::BStr early(u"Early"), late(u"Late");
  ASSERT_EQ(server_->NewLogFile(early.get()), S_OK);
  ASSERT_EQ(Log(5, 1, u"first"), S_OK);

  auto other = Other(s);
  ASSERT_EQ(other->NewLogFile(late.get()), S_OK);
  ASSERT_EQ(LogOn(*other, u"other"), S_OK);
  ASSERT_EQ(Log(5, 1, u"second"), S_OK);
  EXPECT_EQ(Count(u"Early"), 1u);
  EXPECT_EQ(Count(u"Late"), 2u);
  BSTR current = nullptr;
  ASSERT_EQ(server_->GetCurrentLogFile(&current), S_OK);
  EXPECT_EQ(kx::AsView(current), u"Late");
  SysFreeString(current);

  // A new logbook this one was asked for wins over the other's, and the
  // other follows it in turn.
  ASSERT_EQ(server_->NewLogFile(early.get()), S_OK);
  ASSERT_EQ(Log(5, 1, u"third"), S_OK);
  ASSERT_EQ(LogOn(*other, u"other again"), S_OK);
  EXPECT_EQ(Count(u"Early"), 3u);
  EXPECT_EQ(Count(u"Late"), 2u);
}

// The database server is down when a process starts (mode Never): it keeps
// the logbook begun by name, and its failed entries do not rename it in the
// marker, so no logbook named by the time splits the shift.
TEST_P(CurrentLogbookOfOthers, AnOutageKeepsTheLogbookBegunByName) {
  if (!Server()) GTEST_SKIP() << "a server store's outage";
  LogbookSettings& s = server_->settings;
  s.PageEvent = static_cast<int32_t>(PageMode::kNever);
  kx::BStr early(u"Early");
  ASSERT_EQ(server_->NewLogFile(early.get()), S_OK);
  ASSERT_EQ(Log(5, 1, u"first"), S_OK);

  LogbookSettings down = s;
  down.DataServer = u"127.0.0.1:1";  // nothing listens there
  auto starting = Other(down);
  EXPECT_EQ(FindLatestLogbook(starting->settings), u"Early");
  EXPECT_EQ(starting->settings.PeriodKey, u"Early");
  EXPECT_FALSE(starting->settings.NewLogbookPending);
  starting->settings.CurrentPath = u"Early";
  EXPECT_TRUE(FAILED(LogOn(*starting, u"lost to the outage")));
  EXPECT_EQ(ReadLastFileMarker(kx::Utf16ToUtf8(s.LastFilePath)), u"Early");

  // Back up: the next process goes on in Early.
  auto next = Other(s);
  ASSERT_EQ(FindLatestLogbook(next->settings), u"Early");
  next->settings.CurrentPath = u"Early";
  ASSERT_EQ(LogOn(*next, u"after"), S_OK);
  EXPECT_EQ(Count(u"Early"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Engines, CurrentLogbookOfOthers,
                         testing::Values(Engine::kFile, Engine::kServer), kxtest::EngineName);

// Client processes that begin the same new logbook at once (each loads
// its own server): one makes it, the others find it made, and every entry
// of each is kept.
TEST_P(CurrentLogbook, ProcessesThatBeginALogbookAtOnceKeepEveryEntry) {
  constexpr int kWriters = 4, kEach = 3;
  const int said = RunWriterProcesses(kWriters, [&](int) {
    bool all = true;
    for (int i = 0; i < kEach; ++i) all = Log(5, 1, u"writer") == S_OK && all;
    return all;
  });
  EXPECT_EQ(said, kWriters) << "a writer's entry was refused";
  EXPECT_EQ(Count(u"2026-12-12"), static_cast<size_t>(kWriters * kEach));
  if (!Server()) {
    EXPECT_FALSE(fs::exists(dir_ / "Logs" / "2026-12-12xERROR.KXL"));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CurrentLogbook,
                         testing::Values(Engine::kFile, Engine::kServer), kxtest::EngineName);

// Files only: damaged and unreadable logbook files, side files, the marker.
class LogbookFiles : public kxtest::LogbookFixture {
 protected:
  fs::path Logs(const std::string& name) const { return dir_ / "Logs" / name; }
  void Write(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
};

TEST_P(LogbookFiles, ADamagedFileIsKeptUnderTheNextFreeErrorName) {
  const std::string garbage(4096, 'x'), older(4096, 'y');
  Write(Logs("2026-12-12.KXL"), garbage);
  Write(Logs("2026-12-12xERROR.KXL"), older);  // an earlier damaged file
  ASSERT_EQ(Log(5, 1, u"after"), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 1u);
  EXPECT_EQ(Bytes(Logs("2026-12-12xERROR.KXL")), older);
  EXPECT_EQ(Bytes(Logs("2026-12-12xERROR2.KXL")), garbage);
  const std::string log = runtimeLog_.Text();
  EXPECT_NE(log.find("seems to be corrupt. It will be renamed to " +
                     Logs("2026-12-12xERROR2.KXL").string()),
            std::string::npos)
      << log;
}

// A damaged file may hold acknowledged entries: it is kept under an error
// name even where the settings ask for it to be deleted.
TEST_P(LogbookFiles, EvenWithoutRenamingADamagedFileIsKept) {
  server_->settings.RenameDamagedFiles = false;
  const std::string garbage(4096, 'x');
  Write(Logs("2026-12-12.KXL"), garbage);
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 1u);
  EXPECT_EQ(Bytes(Logs("2026-12-12xERROR.KXL")), garbage);
  EXPECT_EQ(runtimeLog_.Text().find("It will be deleted."), std::string::npos);
}

// A file whose schema still reads but whose entry table is damaged (here
// its root page overwritten between two entries) refuses the insert: the
// file is set aside and the entry goes into a new logbook of its name.
TEST_P(LogbookFiles, AFileThatRefusesAnEntryAsDamagedIsSetAsideAndTheEntryKept) {
  ASSERT_EQ(Log(5, 1, u"before"), S_OK);
  {
    // The damage is written by another hand: this process's cached pages of
    // the file would not see it.
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().DropParkedSession();
  }
  const std::u16string path = kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string());
  int64_t root = 0, pageSize = 0;
  {
    kxdb::StoreParams p;
    p.databaseName = path;
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(p, false, &db));
    std::vector<kxdb::Row> rows;
    ASSERT_KX_OK(
        db->Query(u"SELECT rootpage FROM sqlite_master WHERE name = 'Logbook'", {}, &rows));
    ASSERT_EQ(rows.size(), 1u);
    root = std::get<int64_t>(rows[0][0]);
    rows.clear();
    ASSERT_KX_OK(db->Query(u"PRAGMA page_size", {}, &rows));
    pageSize = std::get<int64_t>(rows[0][0]);
  }
  {
    std::fstream f(Logs("2026-12-12.KXL"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * pageSize);
    const std::string junk(static_cast<size_t>(pageSize), '\xA5');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  }
  ASSERT_EQ(Log(5, 1, u"after"), S_OK);
  EXPECT_TRUE(fs::exists(Logs("2026-12-12xERROR.KXL")));
  const auto rows = Entries(u"2026-12-12", u"\"Text\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(rows[0][0]), u"after");
  EXPECT_NE(runtimeLog_.Text().find("seems to be corrupt"), std::string::npos);
}

// Damage written over the file between two entries while this process
// keeps its connection (and that connection's pages of the file): the
// changed file is read afresh, found damaged and set aside, and the entry
// goes into a new logbook of its name.
TEST_P(LogbookFiles, DamageWrittenUnderAKeptConnectionIsFoundAtTheNextEntry) {
  for (const bool wholeFile : {false, true}) {
    SCOPED_TRACE(wholeFile);
    ASSERT_EQ(Log(5, 1, u"before"), S_OK);
    ASSERT_TRUE(server_->logbook().parkedSession()) << "the connection is kept between entries";
    const std::string path = Logs("2026-12-12.KXL").string();
    int64_t root = 1, pageSize = 4096;
    if (!wholeFile) {
      kxdb::StoreParams p;
      p.databaseName = kx::Utf8ToUtf16(path);
      std::unique_ptr<kxdb::Connection> db;
      ASSERT_KX_OK(kxdb::OpenStore(p, false, &db));
      std::vector<kxdb::Row> rows;
      ASSERT_KX_OK(
          db->Query(u"SELECT rootpage FROM sqlite_master WHERE name = 'Logbook'", {}, &rows));
      root = std::get<int64_t>(rows[0][0]);
      rows.clear();
      ASSERT_KX_OK(db->Query(u"PRAGMA page_size", {}, &rows));
      pageSize = std::get<int64_t>(rows[0][0]);
    }
    {
      // The header, or the entry table's root page: either is damage.
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp((root - 1) * pageSize);
      const std::string junk(static_cast<size_t>(pageSize), '\xA5');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    ASSERT_EQ(Log(5, 1, u"after"), S_OK);
    const fs::path aside = Logs(wholeFile ? "2026-12-12xERROR2.KXL" : "2026-12-12xERROR.KXL");
    EXPECT_TRUE(fs::exists(aside));
    const auto rows = Entries(u"2026-12-12", u"\"Text\"");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(std::get<std::u16string>(rows[0][0]), u"after");
  }
}

// With FastSave the session stays open across entries. Another process
// that sets its file aside (renames it) leaves this one writing into the
// renamed file unless it looks: within a second it goes on in the file at
// the path.
TEST_P(LogbookFiles, ASessionKeptOpenFollowsItsFileBeingSetAside) {
  server_->settings.FastSave = true;
  ASSERT_EQ(Log(5, 1, u"one"), S_OK);
  ASSERT_TRUE(server_->logbook().session());
  fs::rename(Logs("2026-12-12.KXL"), Logs("2026-12-12xERROR.KXL"));
  for (const char* side : {"-wal", "-shm"}) {
    std::error_code ec;
    fs::rename(Logs("2026-12-12.KXL").string() + side, Logs("2026-12-12xERROR.KXL").string() + side, ec);
  }
  clock_.SetLocal(2026, 12, 12, 10, 0, 2);
  ASSERT_EQ(Log(5, 1, u"two"), S_OK);
  {
    NamedLockGuard lock(LogbookLock(), "test");
    server_->logbook().CloseLogbook();
  }
  const auto rows = Entries(u"2026-12-12", u"\"Text\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(std::get<std::u16string>(rows[0][0]), u"two");
}

// A database of the right name without a usable entry table (another
// program's file, a table dropped by hand) would block the whole period.
TEST_P(LogbookFiles, ADatabaseWithoutAUsableEntryTableIsSetAside) {
  {
    kxdb::StoreParams p;
    p.databaseName = kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string());
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(p, true, &db));
    ASSERT_KX_OK(db->Execute(u"CREATE TABLE Other (x INTEGER)"));
  }
  ASSERT_EQ(Log(5, 1, u"after"), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 1u);
  ASSERT_TRUE(fs::exists(Logs("2026-12-12xERROR.KXL")));
}

TEST_P(LogbookFiles, AStoreThatCannotBeOpenedButIsNotDamagedIsLeftAlone) {
  fs::create_directories(Logs("2026-12-12.KXL"));  // there, but no database file
  EXPECT_EQ(Log(5, 1), E_FAIL);
  EXPECT_EQ(Log(5, 1), E_FAIL);
  EXPECT_TRUE(fs::is_directory(Logs("2026-12-12.KXL")));
  EXPECT_FALSE(fs::exists(Logs("2026-12-12xERROR.KXL")));
  const std::string log = runtimeLog_.Text();
  const size_t first = log.find("cannot create DB");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("cannot create DB", first + 1), std::string::npos) << log;

  // Once the store can be created, the entry goes in and the report is
  // withdrawn (there is no sink here to withdraw it from).
  fs::remove(Logs("2026-12-12.KXL"));
  EXPECT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(server_->logbook().error(), LogbookError::kNone);
}

TEST_P(LogbookFiles, ANewLogbookNeverOpensWithAKilledWritersLeftovers) {
  // A writer killed in another process leaves its log beside the file; the
  // file itself is then deleted by hand.
  const std::u16string path = kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string());
  ASSERT_TRUE(server_->logbook().CreateDB(path, false, false));
  const pid_t child = ::fork();
  if (child == 0) {
    kxdb::StoreParams p;
    p.databaseName = path;
    std::unique_ptr<kxdb::Connection> db;
    if (!kxdb::OpenStore(p, false, &db).ok()) ::_exit(1);
    db->Execute(u"PRAGMA wal_autocheckpoint=0");
    db->Execute(u"INSERT INTO Logbook(CatID, Event, Text) VALUES(5, 1, 'old')");
    ::_exit(0);  // no close: the entry stays in the log
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(status, 0);
  ASSERT_GT(fs::file_size(Logs("2026-12-12.KXL-wal")), 0u);
  fs::remove(Logs("2026-12-12.KXL"));

  ASSERT_EQ(Log(5, 2, u"new"), S_OK);
  auto rows = Entries(u"2026-12-12", u"\"Text\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0][0]), u"new");
}

TEST_P(LogbookFiles, AClosedLogbookIsOneFileThatHoldsEveryEntry) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Log(5, 1), S_OK);
  // Whatever is beside the file holds no entry.
  for (const char* side : {"2026-12-12.KXL-wal", "2026-12-12.KXL-journal"}) {
    if (fs::exists(Logs(side))) {
      EXPECT_EQ(fs::file_size(Logs(side)), 0u) << side;
    }
  }
  fs::copy_file(Logs("2026-12-12.KXL"), dir_ / "copy.KXL");
  kxdb::StoreParams p;
  p.databaseName = kx::Utf8ToUtf16((dir_ / "copy.KXL").string());
  std::unique_ptr<kxdb::Connection> copy;
  ASSERT_KX_OK(kxdb::OpenStore(p, false, &copy));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(copy->Query(u"SELECT count(*) FROM Logbook", {}, &rows));
  EXPECT_EQ(Int(rows[0][0]), 3);

  // Another writer may use the logbook between entries.
  p.databaseName = kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string());
  std::unique_ptr<kxdb::Connection> other;
  ASSERT_KX_OK(kxdb::OpenStore(p, false, &other));
  ASSERT_KX_OK(other->Execute(u"INSERT INTO Logbook(CatID, Event) VALUES(5, 2)"));
  other.reset();
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 5u);
}

TEST_P(LogbookFiles, ALogbookFileDeletedBetweenEntriesIsCreatedAgain) {
  ASSERT_EQ(Log(5, 1), S_OK);
  ASSERT_KX_OK(kxdb::RemoveStoreFiles(kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string())));
  ASSERT_EQ(Log(5, 2), S_OK);
  EXPECT_EQ(Count(u"2026-12-12"), 1u);  // in the new file, not the deleted one
}

TEST_P(LogbookFiles, AnOlderFileGetsTheNewerColumnsBeforeItsFirstEntry) {
  {
    kxdb::StoreParams p;
    p.databaseName = kx::Utf8ToUtf16(Logs("2026-12-12.KXL").string());
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(p, true, &db));
    ASSERT_KX_OK(
        db->Execute(u"CREATE TABLE Logbook(ID INTEGER PRIMARY KEY AUTOINCREMENT, CatID "
                    u"INTEGER, Event INTEGER, User TEXT(50), Date REAL, Text TEXT, TextID "
                    u"TEXT(255), Param1 TEXT(255), Param2 INTEGER, HasNotes INTEGER, "
                    u"SortBuffer TEXT(255))"));
  }
  ASSERT_EQ(Log(5, 1), S_OK);
  auto rows = Entries(u"2026-12-12", u"\"Machine\"");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(Text(rows[0][0]), u"station1");
}

TEST_P(LogbookFiles, TheMarkerIsWrittenWhenItsNameChangesOrItIsMissing) {
  const fs::path marker = dir_ / "data/Plant1_LogbookLF.KXY";
  ASSERT_EQ(Log(5, 1), S_OK);
  struct stat first;
  ASSERT_EQ(::stat(marker.c_str(), &first), 0);
  ASSERT_EQ(Log(5, 1), S_OK);
  struct stat second;
  ASSERT_EQ(::stat(marker.c_str(), &second), 0);
  EXPECT_EQ(first.st_ino, second.st_ino);  // not written anew
  fs::remove(marker);
  clock_.Set(clock_.NowMicros() + 2000000);  // it is looked for once a second
  ASSERT_EQ(Log(5, 1), S_OK);
  EXPECT_TRUE(fs::exists(marker));
}

INSTANTIATE_TEST_SUITE_P(Engines, LogbookFiles, testing::Values(Engine::kFile),
                         kxtest::EngineName);

}  // namespace
}  // namespace kxls
