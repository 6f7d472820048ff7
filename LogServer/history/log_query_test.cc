/*
 * Tests log-data queries over logbooks on both the file and the server engine, through a fixture
 * that logs entries, writes rows straight into stores and reads them back with GetLogData and
 * GetLogData2. Query copies and frees the arrays of a synchronous answer. QuerySink records
 * asynchronous answers per transaction under a mutex, so a test can wait for a given transaction
 * and then check which connection received it. The tests cover ordering within and across
 * logbooks, user and category filters, the diagnostic statement file, damaged or missing logbooks,
 * older file layouts and name-based text keys.
 */
#include "history/log_query.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "format/date_time.h"
#include "logbook/current_logbook.h"
#include "logbook/testing/logbook_fixture.h"
#include "testing/status_assert.h"

namespace kxtest {
namespace {

using kxls::CKXEInterface;

// One returned entry held in owned strings; the sink leaves param1, param2 and hasNotes at their
// defaults, and only Query fills them.
struct Entry {
  LONG cat = 0, event = 0, param2 = 0, logId = 0;
  DATE date = 0;
  std::u16string user, text, param1, logbook, machine;
  bool hasNotes = false;
};

// Copies the BSTR's characters, so an Entry stays valid after the BSTR is freed or the callback
// returns.
std::u16string Str(BSTR s) { return std::u16string(kx::AsView(s)); }

// Records OnRequestedLogData, copying what it receives during the call.
class QuerySink final : public IKXLogEvents {
 public:
  // Only IUnknown and IKXLogEvents are answered; any other interface clears *ppv and fails.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXLogEvents) {
      *ppv = static_cast<IKXLogEvents*>(this);
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Constant counts: the sinks are fixture members that are not heap-owned, so Release must never
  // delete them.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT OnStartStopLog(LONG, LONG, LONG*, VARIANT_BOOL) override { return S_OK; }
  HRESULT OnLogTicker(LONG, BSTR, LONG) override { return S_OK; }
  // The arrays belong to the caller and live only for this call, so every value is copied before
  // returning.
  HRESULT OnRequestedLogData(LONG tx, LONG count, LONG* cats, LONG* events, BSTR* users,
                             DATE* dates, BSTR* texts, BSTR* params1, LONG* params2, BSTR* files,
                             LONG* ids, VARIANT_BOOL* notes, VARIANT* args) override {
    Result r;
    r.count = count;
    // Every array exists, with one element at least.
    r.complete = cats && events && users && dates && texts && params1 && params2 && files &&
                 ids && notes && args;
    // An empty answer still passes one-element arrays; this checks that that element is zero, null
    // or VT_EMPTY.
    r.placeholders = count == 0 && r.complete && cats[0] == 0 && dates[0] == 0 &&
                     users[0] == nullptr && args[0].vt == VT_EMPTY;
    // When any array is missing, the loop does not run, so an incomplete result carries no
    // entries.
    for (LONG i = 0; i < count && r.complete; ++i) {
      Entry e;
      e.cat = cats[i];
      e.event = events[i];
      e.user = Str(users[i]);
      e.date = dates[i];
      e.text = Str(texts[i]);
      e.logbook = Str(files[i]);
      e.logId = ids[i];
      // The machine arrives as a BSTR inside the per-entry VARIANT; any other type is recorded as
      // a visible marker.
      e.machine = args[i].vt == VT_BSTR ? Str(args[i].bstrVal) : u"<no machine>";
      r.entries.push_back(e);
    }
    // Only storing needs the lock; the copying above touches nothing shared.
    std::lock_guard<std::mutex> lock(mu_);
    results_[tx].push_back(std::move(r));
    cv_.notify_all();
    return S_OK;
  }
  // count stays -1 until a callback sets it, and a failed read also reports -1, so tests compare
  // it with the named constant.
  struct Result {
    LONG count = -1;
    bool complete = false, placeholders = false;
    std::vector<Entry> entries;
  };
  // The results of transaction tx once `n` have come (waits up to 20 s).
  std::vector<Result> Wait(LONG tx, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // After 20 s the wait gives up without failing; the caller's size check then reports the
    // missing result. Indexing results_ creates an empty slot for an unknown tx.
    cv_.wait_for(lock, std::chrono::seconds(20), [&] { return results_[tx].size() >= n; });
    return results_[tx];
  }
  // Sums results over every transaction, so zero proves that this sink received nothing at all.
  size_t Total() {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (auto& [tx, r] : results_) n += r.size();
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Keyed by transaction id; each vector holds callbacks in arrival order.
  std::map<LONG, std::vector<Result>> results_;
};

class LogQuery : public LogbookFixture {
 protected:
  void SetUp() override {
    LogbookFixture::SetUp();
    if (IsSkipped()) return;
    // Points the server's statement file into the fixture's state directory; a test reads the last
    // SELECT back from it.
    sqlFile_ = (dir_ / "state" / "SQL.txt").string();
    ::setenv("KX_SQL_FILE", sqlFile_.c_str(), 1);
  }
  void TearDown() override {
    // Waits for asynchronous queries to finish before the fixture and the sinks go away, so no
    // callback reaches a destroyed sink.
    kxls::WaitForQueries(20000);
    EXPECT_EQ(kxls::ActiveQueries(), 0);
    ::unsetenv("KX_SQL_FILE");
    LogbookFixture::TearDown();
  }

  static DATE Day(int d, int h = 10, int mi = 0) {
    // The time is in microseconds, and 3600LL keeps the product in 64 bits: Day(12, 23) gives
    // 23·3600·10⁶ = 82 800 000 000, well beyond a 32-bit int.
    return kxfmt::DateFromParts(2026, 12, d, (h * 3600LL + mi * 60) * 1000000);
  }
  // One entry per given day, each day a logbook of its own ("2026-12-<d>").
  void LogOnDay(int d, LONG cat, LONG event, std::u16string_view text, DATE stamp = 0) {
    // The fixture clock decides which day's logbook the current one is, so each call writes into
    // the logbook named after d.
    clock_.SetLocal(2026, 12, d, 10, 0, 0);
    ASSERT_EQ(Log(cat, event, text, 0, nullptr, stamp), S_OK);
  }
  // d is written without padding, so it matches the names LogOnDay produces only for two-digit
  // days, as the tests use.
  static std::u16string LogbookOfDay(int d) { return u"2026-12-" + kx::Utf8ToUtf16(std::to_string(d)); }

  // Adds an entry to a logbook's store directly (identifier layout).
  void AddEntry(const std::u16string& logbook, LONG cat, LONG event, std::u16string user,
                std::u16string machine, DATE date, std::u16string text = u"t") {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(logbook), false, &db));
    // Values bind to the placeholders in order: nine values for ten columns, because Param2 is a
    // literal 0. SortBuffer receives the logbook name, and Date and UTCDate receive the same date.
    const kxdb::Value v[] = {int64_t{cat}, int64_t{event}, std::move(user), kxdb::Date{date},
                             std::move(text),  std::move(machine), logbook, kxdb::Date{date}, false};
    ASSERT_KX_OK(
        db->Execute(u"INSERT INTO " + EntryTable(logbook) +
                        u" (\"CatID\", \"Event\", \"User\", \"Date\", \"Text\", \"Machine\", "
                        u"\"SortBuffer\", \"UTCDate\", \"Param2\", \"HasNotes\") VALUES (?, ?, ?, "
                        u"?, ?, ?, ?, ?, 0, ?)",
                    v));
  }

  // A synchronous GetLogData.
  std::vector<Entry> Query(std::u16string_view name, std::vector<LONG> cats = {},
                           std::u16string_view user = u"", DATE from = 0, DATE to = 0) {
    kx::BStr n(name), u(user);
    // count starts at -1, so a call that never sets it fails the loop-free checks below.
    LONG *c = nullptr, *e = nullptr, *p2 = nullptr, *ids = nullptr, count = -1;
    BSTR *users = nullptr, *texts = nullptr, *p1 = nullptr, *files = nullptr;
    DATE* dates = nullptr;
    VARIANT_BOOL* notes = nullptr;
    // The 0 before the out-pointers asks for an immediate answer; the asynchronous test passes 1
    // there with null out-pointers. The args array is not requested.
    EXPECT_EQ(server_->GetLogData(cookie_, static_cast<LONG>(cats.size()), cats.data(), 1033,
                                  n.get(), u.get(), from, to, 0, &c, &e, &users, &dates, &texts,
                                  &p1, &p2, &files, &ids, &notes, nullptr, &count),
              S_OK);
    std::vector<Entry> out;
    for (LONG i = 0; i < count; ++i) {
      Entry x;
      x.cat = c[i];
      x.event = e[i];
      x.user = Str(users[i]);
      x.date = dates[i];
      x.text = Str(texts[i]);
      x.param1 = Str(p1[i]);
      x.param2 = p2[i];
      x.logbook = Str(files[i]);
      x.logId = ids[i];
      x.hasNotes = notes[i] != 0;
      out.push_back(x);
      // The caller owns each returned BSTR, so every one is freed once it has been copied.
      for (BSTR* a : {users, texts, p1, files}) SysFreeString(a[i]);
    }
    if (count == 0) {
      // An empty answer allocates no arrays at all.
      EXPECT_TRUE(!c && !users && !dates);
    }
    // Every array is freed whether or not it was allocated, because CoTaskMemFree accepts null.
    for (void* a : std::initializer_list<void*>{c, e, users, dates, texts, p1, p2, files, ids, notes}) {
      CoTaskMemFree(a);
    }
    return out;
  }
  static std::vector<std::u16string> Users(const std::vector<Entry>& entries) {
    std::vector<std::u16string> out;
    for (const Entry& e : entries) out.push_back(e.user);
    return out;
  }

  std::string sqlFile_;
  // Fixture members, so the sinks outlive the test body while late releases still reach them.
  QuerySink mine_, other_;
};

TEST_P(LogQuery, OneOverlappingLogbookIsReadDirectlyInItsOwnOrder) {
  LogOnDay(12, 5, 1, u"first");
  AddEntry(LogbookOfDay(12), 5, 2, u"late", u"m", Day(12, 23));
  AddEntry(LogbookOfDay(12), 5, 2, u"early", u"m", Day(12, 1));
  {
    // A changed row keeps its place (a server table moves it on its pages).
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(LogbookOfDay(12)), false, &db));
    // ID 1 is the entry from LogOnDay; changing it must not move it from the first place.
    ASSERT_KX_OK(db->Execute(
        u"UPDATE " + EntryTable(LogbookOfDay(12)) + u" SET \"Param1\" = 'changed' WHERE \"ID\" = 1",
        {}));
  }
  const auto all = Query(u"");
  ASSERT_EQ(all.size(), 3u);
  // The entries come in insertion order, not by date: 23:00 comes before 01:00.
  EXPECT_EQ(Users(all)[1], u"late");  // not sorted: a single logbook comes as stored
  EXPECT_EQ(Users(all)[2], u"early");
  EXPECT_EQ(all[0].logbook, LogbookOfDay(12));
  EXPECT_EQ(all[0].text, u"first");
  EXPECT_EQ(all[0].logId, 1);
  // The diagnostic file holds that SELECT behind FF FE: a file's as it is, a
  // server's in ID order.
  std::ifstream in(sqlFile_, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");
  std::u16string sql;
  // Decodes little-endian UTF-16 after the two-byte mark; a trailing odd byte is dropped by the i
  // + 1 bound.
  for (size_t i = 2; i + 1 < bytes.size(); i += 2) {
    sql += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 static_cast<unsigned char>(bytes[i + 1]) << 8);
  }
  EXPECT_EQ(sql.rfind(u"SELECT ", 0), 0u) << kx::Utf16ToUtf8(sql);
  if (GetParam() == Engine::kServer) {
    EXPECT_TRUE(sql.ends_with(u" ORDER BY \"ID\"")) << kx::Utf16ToUtf8(sql);
  } else {
    EXPECT_EQ(sql.find(u"ORDER BY"), std::u16string::npos);
  }
  struct stat st;
  ASSERT_EQ(::stat(sqlFile_.c_str(), &st), 0);
  // Only owner read and write bits may be set on the statement file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_P(LogQuery, SeveralLogbooksAreCollectedAndSortedByDate) {
  LogOnDay(12, 5, 1, u"a");
  LogOnDay(13, 5, 1, u"b");
  LogOnDay(14, 60, 1, u"c");
  // Dates across logbooks interleave; ties keep index order.
  AddEntry(LogbookOfDay(13), 5, 2, u"u13-early", u"m", Day(12, 11));
  AddEntry(LogbookOfDay(12), 5, 2, u"u12-late", u"m", Day(13, 12));
  AddEntry(LogbookOfDay(14), 5, 2, u"u14-tie", u"m", Day(13, 12));
  // The day-14 logged entry has category 60 and drops out, which leaves five entries. Sorted by
  // date they are a (day 12, 10:00), u13-early (day 12, 11:00), b (day 13, 10:00), then u12-late
  // and u14-tie, tied at day 13, 12:00. The tie keeps logbook 12 before 14, which gives the
  // logbooks 12, 13, 13, 12, 14.
  const auto all = Query(u"", {5});
  std::vector<std::u16string> logbooks;
  for (const Entry& e : all) logbooks.push_back(e.logbook);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].user, u"u13-early");
  EXPECT_EQ(all[3].user, u"u12-late");
  EXPECT_EQ(all[4].user, u"u14-tie");
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LE(all[i - 1].date, all[i].date);
  EXPECT_EQ(logbooks[0], LogbookOfDay(12));
  EXPECT_EQ(logbooks[2], LogbookOfDay(13));
  EXPECT_EQ(logbooks[4], LogbookOfDay(14));
}

TEST_P(LogQuery, ValuesSelectExactlyTheirRowsIgnoringAsciiCase) {
  LogOnDay(12, 5, 1, u"x");
  LogOnDay(13, 5, 1, u"y");
  // The quote, '%' and '_' must match only themselves: "100%" must not find "100%s", and "a_b"
  // must not find "axb".
  const std::vector<std::u16string> users = {u"O'Hara", u"100%", u"100%s", u"Smith", u"Müller",
                                             u"a_b"};
  for (const auto& u : users) {
    AddEntry(LogbookOfDay(12), 5, 1, u, u"m", Day(12, 11));
    AddEntry(LogbookOfDay(13), 5, 1, u, u"m", Day(13, 11));
  }
  AddEntry(LogbookOfDay(12), 5, 1, u"axb", u"m", Day(12, 11));
  struct Case {
    std::u16string filter;
    std::vector<std::u16string> found;  // per logbook
  } cases[] = {{u"O'Hara", {u"O'Hara"}}, {u"100%", {u"100%"}}, {u"100%s", {u"100%s"}},
               {u"smith", {u"Smith"}},   {u"SMITH", {u"Smith"}}, {u"MÜLLER", {}}, {u"müller", {u"Müller"}},
               {u"Müller", {u"Müller"}}, {u"a_b", {u"a_b"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.filter));
    EXPECT_EQ(Users(Query(LogbookOfDay(12), {}, c.filter)), c.found);
    std::vector<std::u16string> both;
    // Each user exists in both logbooks, and the day-12 row sorts first by date, so each name
    // appears twice in a row.
    for (const auto& f : c.found) both.insert(both.end(), {f, f});
    EXPECT_EQ(Users(Query(u"", {}, c.filter)), both);
  }
}

TEST_P(LogQuery, FiveThousandCategoriesReturnExactlyTheirEntries) {
  LogOnDay(12, 5, 1, u"x");
  for (LONG cat : {1000, 1001, 3500, 6000, 6001}) {
    AddEntry(LogbookOfDay(12), cat, 1, u"c" + kx::Utf8ToUtf16(std::to_string(cat)), u"m", Day(12, 11));
  }
  std::vector<LONG> cats;
  // 1001..6000 inclusive is 5000 ids; the neighbours 1000 and 6001 and the logged category 5 must
  // stay out.
  for (LONG i = 1001; i <= 6000; ++i) cats.push_back(i);
  EXPECT_EQ(Users(Query(LogbookOfDay(12), cats)),
            (std::vector<std::u16string>{u"c1001", u"c3500", u"c6000"}));
}

TEST_P(LogQuery, AsynchronousResultsGoOnlyToTheCallersConnection) {
  LogOnDay(12, 5, 1, u"a");
  LogOnDay(13, 5, 1, u"b");
  // The sinks outlive the test body: a delivery releases its sink after the
  // call that the test waited for.
  QuerySink& mine = mine_;
  QuerySink& other = other_;
  DWORD myCookie = 0, otherCookie = 0;
  ASSERT_EQ(point_->Advise(&mine, &myCookie), S_OK);
  ASSERT_EQ(point_->Advise(&other, &otherCookie), S_OK);
  LONG count = -1;
  kx::BStr none;
  // The asynchronous form returns count 0 at once; the data comes to the sink as transaction 0.
  ASSERT_EQ(server_->GetLogData(myCookie, 0, nullptr, 1033, nullptr, nullptr, 0, 0, 1, nullptr,
                                nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, &count),
            S_OK);
  EXPECT_EQ(count, 0);
  auto r = mine.Wait(0);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 2);
  ASSERT_TRUE(r[0].complete);
  EXPECT_EQ(r[0].entries[1].logbook, LogbookOfDay(13));
  // station1 is the machine that the fixture's logging records.
  EXPECT_EQ(r[0].entries[0].machine, u"station1");

  // An empty result still fires, with one-element placeholders.
  kx::BStr user(u"nobody");
  // Transaction 77 filters on a user with no entries, so its callback is the empty, placeholder
  // form.
  ASSERT_EQ(server_->GetLogData2(myCookie, 77, 0, nullptr, 0, nullptr, 1033, nullptr, user.get(),
                                 nullptr, 0, 0),
            S_OK);
  r = mine.Wait(77);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].count, 0);
  EXPECT_TRUE(r[0].placeholders);

  // Ten collections at once each return exactly their own result.
  for (LONG tx = 1; tx <= 10; ++tx) {
    // Odd transactions ask for category 5, which matches both logged entries; even ones ask for
    // category 60, which matches none.
    const LONG cat = tx % 2 ? 5 : 60;
    ASSERT_EQ(server_->GetLogData2(myCookie, tx, 1, const_cast<LONG*>(&cat), 0, nullptr, 1033,
                                   nullptr, nullptr, nullptr, 0, 0),
              S_OK);
  }
  for (LONG tx = 1; tx <= 10; ++tx) {
    r = mine.Wait(tx);
    ASSERT_EQ(r.size(), 1u) << tx;
    EXPECT_EQ(r[0].count, tx % 2 ? 2 : 0) << tx;
  }
  // The other connection was advised to the same point yet receives none of these results.
  EXPECT_EQ(other.Total(), 0u);
  point_->Unadvise(myCookie);
  point_->Unadvise(otherCookie);
}

// A logbook that is gone (a table dropped) has no entries; one that exists
// and cannot be read (a file overwritten) fails the query with a report,
// alone or among others, by return value and by the event: never an empty
// result that looks like success.
TEST_P(LogQuery, AnUnreadableLogbookFailsTheQueryAndAGoneOneIsLeftOut) {
  LogOnDay(12, 5, 1, u"a");
  LogOnDay(13, 5, 1, u"b");
  LogOnDay(14, 5, 1, u"c");
  {
    // Closing the current logbook under the Logbook lock releases its store before it is damaged
    // or dropped.
    kxls::NamedLockGuard lock(kxls::LogbookLock(), "test");
    server_->logbook().CloseLogbook();
  }
  if (Server()) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(u""), false, &db));
    // On the server, a dropped table means a missing logbook, which is simply left out of the
    // results.
    ASSERT_KX_OK(db->Execute(u"DROP TABLE \"Logbook#2026-12-13\""));
    std::vector<std::u16string> texts;
    for (const Entry& e : Query(u"")) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"a", u"c"}));
    return;
  }
  // On files the logbook still exists but is unreadable, which must give S_FALSE with no arrays,
  // both for all logbooks and for that one.
  std::ofstream(dir_ / "Logs" / "2026-12-13.KXL", std::ios::trunc) << "not a database";
  for (const std::u16string& name : {std::u16string(), LogbookOfDay(13)}) {
    SCOPED_TRACE(kx::Utf16ToUtf8(name));
    kx::BStr n(name);
    LONG *c = nullptr, count = -1;
    EXPECT_EQ(server_->GetLogData(cookie_, 0, nullptr, 1033, n.get(), nullptr, 0, 0, 0, &c,
                                  nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, &count),
              S_FALSE);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(c, nullptr);
  }
  EXPECT_NE(runtimeLog_.Text().find("logbook \"2026-12-13\" cannot be read"), std::string::npos)
      << runtimeLog_.Text();
  QuerySink& mine = mine_;
  DWORD myCookie = 0;
  ASSERT_EQ(point_->Advise(&mine, &myCookie), S_OK);
  ASSERT_EQ(server_->GetLogData2(myCookie, 5, 0, nullptr, 0, nullptr, 1033, nullptr, nullptr,
                                 nullptr, 0, 0),
            S_OK);
  auto r = mine.Wait(5);
  ASSERT_EQ(r.size(), 1u);
  // The asynchronous form reports the same failure through a count of -1 in the callback.
  EXPECT_EQ(r[0].count, kxls::kLogDataReadFailed);
  EXPECT_EQ(r[0].count, -1);  // as clients see it
  point_->Unadvise(myCookie);
  // A logbook that does not exist is no failure: it has no entries.
  EXPECT_TRUE(Query(u"2026-12-30").empty());
}

// Every LogQuery test runs once per engine.
INSTANTIATE_TEST_SUITE_P(Engines, LogQuery, testing::Values(Engine::kFile, Engine::kServer),
                         EngineName);

// Older logbook files lack UTCDate and Machine.
class OldLogbookFiles : public LogQuery {};

TEST_P(OldLogbookFiles, GainTheMissingColumnsOnFirstQuery) {
  LogOnDay(12, 5, 1, u"old");
  LogOnDay(13, 5, 1, u"also old");
  LogOnDay(14, 5, 1, u"new");
  for (int d : {12, 13}) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(LogbookOfDay(d)), false, &db));
    // Rebuilds the table without the UTCDate and Machine columns, with an empty SortBuffer, as
    // older files have it.
    ASSERT_KX_OK(
        db->Execute(u"CREATE TABLE L2 AS SELECT ID, CatID, Event, \"User\", Date, Text, "
                    u"TextID, Param1, Param2, HasNotes, '' AS SortBuffer FROM Logbook; "
                    u"DROP TABLE Logbook; ALTER TABLE L2 RENAME TO Logbook"));
    // A quoted name that names no column is an error, not a string literal.
    std::vector<kxdb::Row> rows;
    EXPECT_FALSE(db->Query(u"SELECT \"UTCDate\" FROM \"Logbook\"", {}, &rows).ok());
  }
  // The first query adds the missing columns; the next Query("") then reports each copied row
  // under its own logbook's name.
  const auto one = Query(LogbookOfDay(12));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].text, u"old");
  std::vector<std::u16string> logbooks;
  for (const Entry& e : Query(u"")) logbooks.push_back(e.logbook);
  // The copied rows without a SortBuffer carry their logbook's name.
  EXPECT_EQ(logbooks, (std::vector<std::u16string>{LogbookOfDay(12), LogbookOfDay(13), LogbookOfDay(14)}));
  for (int d : {12, 13}) {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(LogbookOfDay(d)), false, &db));
    std::vector<std::u16string> columns;
    ASSERT_KX_OK(db->TableColumns(u"Logbook", &columns));
    // The added columns are appended at the end, UTCDate before Machine.
    EXPECT_EQ(columns.back(), u"Machine");
    EXPECT_EQ(columns[columns.size() - 2], u"UTCDate");
  }
}

TEST_P(OldLogbookFiles, TheStatementFileNeverFollowsALink) {
  LogOnDay(12, 5, 1, u"a");
  const auto target = dir_ / "elsewhere.txt";
  std::ofstream(target) << "keep";
  std::filesystem::create_directories(std::filesystem::path(sqlFile_).parent_path());
  // The statement file is a symlink to another file; the query must still succeed while the target
  // keeps its text.
  std::filesystem::create_symlink(target, sqlFile_);
  EXPECT_EQ(Query(LogbookOfDay(12)).size(), 1u);
  std::ifstream in(target);
  std::string content;
  std::getline(in, content);
  EXPECT_EQ(content, "keep");
}

// Only the file engine has logbook files to age.
INSTANTIATE_TEST_SUITE_P(Files, OldLogbookFiles, testing::Values(Engine::kFile), EngineName);

// The name-based layout returns text keys as "$" references.
class NameTexts : public IKXTextServer2 {
 public:
  // Maps a text key to the id that LookupTextKey returns.
  std::map<std::u16string, LONG> keys;
  HRESULT QueryInterface(REFIID, void** ppv) override {
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTextById(LONG, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetGroupText(LONG, BSTR, LONG, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT AddText(LONG, LONG, BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  // Reports no reference for any text, so only key lookups affect the results.
  HRESULT PrepareTextReference(LONG, BSTR, LONG, BSTR* r, LONG* id) override {
    *r = nullptr;
    *id = 0;
    return S_FALSE;
  }
  HRESULT LookupTextKey(BSTR key, LONG group, LONG* id) override {
    auto it = keys.find(Str(key));
    *id = group == 99999999 && it != keys.end() ? it->second : 0;
    return S_OK;
  }
  HRESULT ResolveText(LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }
  HRESULT GetLanguage(LONG*) override { return E_NOTIMPL; }
  HRESULT SetLanguage(LONG) override { return E_NOTIMPL; }
  HRESULT Reserved11() override { return E_NOTIMPL; }
  HRESULT Reserved12() override { return E_NOTIMPL; }
  HRESULT GetTextKeyById(LONG, LONG*, BSTR*) override { return E_NOTIMPL; }
};

TEST_P(LogQuery, NameBasedTextKeysBecomeReferences) {
  server_->settings.StorageWithNames = true;
  LogOnDay(12, 5, 2, u"stored text");
  {
    std::unique_ptr<kxdb::Connection> db;
    ASSERT_KX_OK(kxdb::OpenStore(StoreOf(LogbookOfDay(12)), false, &db));
    ASSERT_KX_OK(db->Execute(u"UPDATE " + EntryTable(LogbookOfDay(12)) +
                             u" SET \"TextName\" = 'Msg', \"TextParams\" = '|$@Unit|$5'"));
  }
  // Without a text server: as stored.
  auto e = Query(LogbookOfDay(12));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text, u"stored text");
  EXPECT_EQ(e[0].cat, 5);
  EXPECT_EQ(e[0].event, 2);
  NameTexts texts;
  texts.keys = {{u"@Msg", 17}};
  server_->SetTextServer(&texts);
  // With @Msg known, the text becomes "$17" followed by the stored parameters, and the unknown
  // "@Unit" is kept as "$@Unit".
  EXPECT_EQ(Query(LogbookOfDay(12))[0].text, u"$17|$@Unit|$5");
  texts.keys[u"@Unit"] = 23;
  // Once @Unit is known, its parameter becomes "$$23": "$" followed by the reference "$23".
  EXPECT_EQ(Query(LogbookOfDay(12))[0].text, u"$17|$$23|$5");
  texts.keys.erase(u"@Msg");
  // Without the name's key, the stored text comes back, even though a parameter key is known.
  EXPECT_EQ(Query(LogbookOfDay(12))[0].text, u"stored text");
  server_->SetTextServer(nullptr);
}

TEST(ConvertTextParams, OnlyKnownKeysOfWholeParametersChange) {
  auto lookup = [](const std::u16string& k) -> LONG { return k == u"@A" ? 4 : 0; };
  // Only a parameter whose whole content after "|$" is a known key changes: "x$@A" stays, unknown
  // "@B" stays, and both "@A" parameters become "$$4".
  EXPECT_EQ(kxls::ConvertTextParams(u"|$@A|$@B|x$@A|$@A", lookup), u"|$$4|$@B|x$@A|$$4");
  EXPECT_EQ(kxls::ConvertTextParams(u"", lookup), u"");
  // Without a leading "|" the text holds no parameter and is left as it is.
  EXPECT_EQ(kxls::ConvertTextParams(u"$@A", lookup), u"$@A");
}

}  // namespace
}  // namespace kxtest
