/*
 * Tests the controller and the runtime start-up around it. The running-object table is driven
 * through replace, get and revoke, with reference counts checked via AddRef's return value. The
 * report line format is pinned by a table of cases. Concurrent PutCodedMessage calls must give
 * whole, unmixed lines. Start-up is run on a missing and on an existing project database, and the
 * objects it publishes are inspected.
 */
#include "controller.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <thread>

#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "message_sink.h"
#include "running_objects.h"
#include "runtime_start.h"
#include "test_support.h"

namespace kxrt {
namespace {

// Builds an owned BSTR from a UTF-16 literal for the calls that take BSTR arguments.
kx::BStr B(const char16_t* s) { return kx::BStr(std::u16string_view(s)); }

TEST(ControllerTest, RunningObjectTableReplacesRevokesAndCounts) {
  kx::ComPtr<IUnknown> unk = kx::ComPtr<IUnknown>::Attach(NewController());
  kx::ComPtr<IKXRunningObjects> rot;
  ASSERT_EQ(unk.As(IID_IKXRunningObjects, &rot), S_OK);
  const CLSID id = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  kx::ComPtr<IUnknown> a = kx::ComPtr<IUnknown>::Attach(NewController());
  kx::ComPtr<IUnknown> b = kx::ComPtr<IUnknown>::Attach(NewController());

  kx::ComPtr<IUnknown> got;
  // An absent entry gives S_FALSE and leaves the out pointer null rather than failing.
  EXPECT_EQ(rot->GetRunningObject(id, got.Put()), S_FALSE);
  EXPECT_FALSE(got);
  ASSERT_EQ(rot->RegisterRunningObject(id, a.get()), S_OK);
  ASSERT_EQ(rot->RegisterRunningObject(id, b.get()), S_OK);  // replaces a
  EXPECT_EQ(a->AddRef(), 2u);  // the table let go of a
  a->Release();
  ASSERT_EQ(rot->GetRunningObject(id, got.Put()), S_OK);
  EXPECT_EQ(got.get(), b.get());
  got.Reset();
  EXPECT_EQ(b->AddRef(), 3u);  // ours + the table's
  b->Release();
  EXPECT_EQ(rot->RevokeRunningObject(id), S_OK);
  // A second revoke finds nothing and gives S_FALSE. After it, b's count is only our reference
  // plus the probing AddRef.
  EXPECT_EQ(rot->RevokeRunningObject(id), S_FALSE);
  EXPECT_EQ(b->AddRef(), 2u);
  b->Release();
}

TEST(ControllerTest, ReportLineFormat) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The time is in microseconds: seconds times 1000, plus 123 milliseconds, times 1000 again, so
  // every line must show .123. TZ is set to UTC first so the clock fields come out the same
  // anywhere.
  const int64_t t = (int64_t{1796335509} * 1000 + 123) * 1000;  // 2026-12-03 22:05:09.123 UTC
  const struct {
    ReportKind kind;
    const char16_t* component;
    LONG level;
    uint32_t code;
    const char16_t* text;
    const char* line;
  } cases[] = {
      {ReportKind::kTrace, u"LogServer", 3, 0x1234, u"tick", 
       "22:05:09.123 LogServer trace level=0 code=0x00000000 tick"},
      {ReportKind::kMessage, u"LogServer", 5, 0, u"disk full\r\n",
       "22:05:09.123 LogServer message level=5 code=0x00000000 disk full"},
      {ReportKind::kCoded, u"Log Server", 5, 0xE0730072, u"cannot create DB: x",
       "22:05:09.123 Log_Server coded level=5 code=0xE0730072 cannot create DB: x"},
      {ReportKind::kCoded, u"", 0, 0x6073007F, u"---",
       "22:05:09.123 - withdrawn level=0 code=0x6073007F ---"},
      {ReportKind::kCoded, u"LogServer", 1, 0x6073007F, u"two\nlines",
       "22:05:09.123 LogServer coded level=1 code=0x6073007F two lines"},
  };
  // Per the table, a trace line shows level 0 and code 0 whatever is passed. Trailing CR/LF are
  // dropped, a space in the component becomes an underscore, and an inner newline becomes a space.
  // The empty-component case with text "---" prints "-" and "withdrawn".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(FormatReportLine(t, c.component, c.kind, c.level, static_cast<LONG>(c.code), c.text),
              c.line);
  }
}

TEST(ControllerTest, MessageSinkWritesWholeLinesUnderConcurrency) {
  testing::MessageLog log;
  kx::ComPtr<IUnknown> unk = kx::ComPtr<IUnknown>::Attach(NewController());
  kx::ComPtr<IKXMessageSink> sink;
  ASSERT_EQ(unk.As(IID_IKXMessageSink, &sink), S_OK);
  // 4 threads each write 200 lines, so exactly 800 must come out. Each thread's text is its own
  // letter repeated 100 + i times.
  constexpr int kThreads = 4, kLines = 200;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      kx::BStr component = B(u"T"), text(std::u16string(100 + i, u'a' + i));
      for (int n = 0; n < kLines; ++n) {
        sink->PutCodedMessage(component.get(), text.get(), kxHr(0xE0730065u), 0, 5);
      }
    });
  }
  for (auto& t : threads) t.join();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
  const std::string fields = " T coded level=5 code=0xE0730065 ";
  for (const std::string& line : lines) {
    // "HH:MM:SS.mmm", the fields, then one writer's run of one letter.
    ASSERT_GT(line.size(), 12 + fields.size() + 99) << line;
    EXPECT_EQ(line[2], ':');
    EXPECT_EQ(line[8], '.');
    ASSERT_EQ(line.substr(12, fields.size()), fields) << line;
    std::string text = line.substr(12 + fields.size());
    // Every character of the text equals the first, so text from two threads never shares a line.
    EXPECT_EQ(text, std::string(text.size(), text[0])) << line;
  }
}

// The kernel published under CLSID_KXKernel as IKXKernel, or an empty pointer when none is
// registered.
kx::ComPtr<IKXKernel> PublishedKernel() {
  kx::ComPtr<IUnknown> unk;
  kx::ComPtr<IKXKernel> kernel;
  if (GetRunningObject(CLSID_KXKernel, unk.Put()) == S_OK) unk.As(IID_IKXKernel, &kernel);
  return kernel;
}

TEST(ControllerTest, MissingDatabaseStartsEmptyAndSaysSo) {
  testing::MessageLog log;
  std::string path = log.dir() + "/Plant1.KX7";
  // With no database file, start-up reports NotFound but still runs. It writes one level-4 message
  // naming the path and saying it starts empty. It also publishes a kernel holding __LOG_ENTRIES,
  // plus the text and user servers.
  EXPECT_TRUE(StartRuntime(path).IsNotFound());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("KXRuntime message level=4"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(path), std::string::npos);
  EXPECT_NE(lines[0].find("start empty"), std::string::npos);

  kx::ComPtr<IKXKernel> kernel = PublishedKernel();
  ASSERT_TRUE(kernel);
  kx::BStr name = B(u"__LOG_ENTRIES");
  LONG handle = -1;
  EXPECT_EQ(kernel->FindVariable(name.get(), &handle), S_OK);
  EXPECT_GE(handle, 0);
  kx::ComPtr<IUnknown> texts, users;
  EXPECT_EQ(GetRunningObject(CLSID_KXTextServer, texts.Put()), S_OK);
  EXPECT_EQ(GetRunningObject(CLSID_KXUserServer, users.Put()), S_OK);
  StopRuntime();
  // After StopRuntime the kernel is no longer published.
  EXPECT_FALSE(PublishedKernel());
}

TEST(ControllerTest, StartedRuntimeServesTheProjectDatabase) {
  testing::MessageLog log;
  std::string path = log.dir() + "/Plant1.KX7";
  sqlite3* db = nullptr;
  // Opening with sqlite3 leaves an empty database file, so the first start finds it and creates
  // the tables instead of reporting NotFound.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_close(db);
  ASSERT_TRUE(StartRuntime(path).ok());  // creates the tables
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "INSERT INTO TrtUsers VALUES('alice', 'Alice Example');"
                         "INSERT INTO TrtVariables VALUES('Archive', 310, '5', 0);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  // The rows were written by a separate connection after the first start. The restart must load
  // them and log nothing.
  ASSERT_TRUE(StartRuntime(path).ok());  // a restart reads them
  EXPECT_TRUE(log.Lines().empty());

  kx::ComPtr<IUnknown> unk;
  kx::ComPtr<IKXUserServer> users;
  ASSERT_EQ(GetRunningObject(CLSID_KXUserServer, unk.Put()), S_OK);
  ASSERT_EQ(unk.As(IID_IKXUserServer, &users), S_OK);
  kx::BStr alice = B(u"ALICE"), bob = B(u"bob"), full;
  // The user is stored as "alice" but asked for as "ALICE", so the lookup is expected to ignore
  // case. An unknown user gives S_FALSE and a null BSTR.
  ASSERT_EQ(users->GetFullUserName(alice.get(), full.Put()), S_OK);
  EXPECT_EQ(full.view(), u"Alice Example");
  EXPECT_EQ(users->GetFullUserName(bob.get(), full.Put()), S_FALSE);
  EXPECT_TRUE(full.IsNull());

  kx::ComPtr<IKXKernel> kernel = PublishedKernel();
  kx::BStr name = B(u"Archive");
  LONG handle = -1;
  ASSERT_EQ(kernel->FindVariable(name.get(), &handle), S_OK);
  KXVALUE v{};
  ASSERT_EQ(kernel->GetValue(handle, &v, nullptr), S_OK);
  // The row's text '5' for type 310 (KXT_INT32) comes back through GetValue as the 32-bit integer
  // 5.
  EXPECT_EQ(v.i32, 5);

  kx::ComPtr<IKXTextServer> texts;
  ASSERT_EQ(GetRunningObject(CLSID_KXTextServer, unk.Put()), S_OK);
  ASSERT_EQ(unk.As(IID_IKXTextServer, &texts), S_OK);
  kx::BStr key = B(u"6"), text;
  LONG id = 0;
  ASSERT_EQ(texts->GetGroupText(1031, key.get(), -106, 0, text.Put(), &id), S_OK);
  EXPECT_EQ(text.view(), u"Freitag");
  StopRuntime();
}

}  // namespace
}  // namespace kxrt
