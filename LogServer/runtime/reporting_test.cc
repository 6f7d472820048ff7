#include "runtime/reporting.h"

#include <gtest/gtest.h>
#include <time.h>

#include "frame/testing/fake_runtime.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "testing/temp_registry.h"

namespace kxls {
namespace {

using kx::ComPtr;

// 2026-12-12 13:14:15.678 UTC.
constexpr int64_t kFixedMicros = 1796994855678000;

class FixedClock : public kx::EnvWrapper {
 public:
  FixedClock() : EnvWrapper(kx::Env::Default()) {}
  int64_t NowMicros() override { return kFixedMicros; }
};

// Reports without a controller: every line goes to the runtime log.
class RuntimeLogReports : public testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    previous_ = kx::Env::SetForTesting(&clock_);
    InitReporting(u"LogServer", -127);
  }
  void TearDown() override {
    ExitReporting();
    ResetReportingForTesting();
    kx::Env::SetForTesting(previous_);
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  FixedClock clock_;
  kx::Env* previous_ = nullptr;
};

TEST_F(RuntimeLogReports, EachFunctionWritesItsExactLine) {
  struct Case {
    const char* name;
    void (*report)();
    const char* line;  // without the time stamp
  };
  const Case cases[] = {
      {"ReportMessage", [] { ReportMessage(5, 0xE0730072, {std::u16string(u"x")}); },
       "cannot create DB: x (Error: -529334158)"},
      {"ReportInfo", [] { ReportInfo(MSG_STARTING); }, "logserver is starting ..."},
      {"ReportText", [] { ReportText(5, "free text %d", 42); }, "free text 42"},
      {"ReportTrace", [] { ReportTrace("trace %s", "line"); }, "trace line"},
      {"ReportHResult", [] { ReportHResult("OnLogTicker", E_FAIL); },
       "OnLogTicker - Error: 0x80004005 (Unspecified error.)"},
      {"ReportHResultDetail", [] { ReportHResultDetail("Open", kxHr(0x80040E14)); },
       "Open - Error: 0x80040e14 (The object already exists or the statement has errors.)"},
      {"ReportMessageHResult", [] { ReportMessageHResult(MSG_ACCESS_KERNEL, E_POINTER); },
       "Access KXE-Kernel - Error: 0x80004003 (Invalid pointer.) (Error: -529334171)"},
      {"string resource", [] { ReportMessage(5, 100); }, "LogServer (Error: 100)"},
      {"unknown id", [] { ReportMessage(5, 0xE07300FF); }, "Format error (Error: -529334017)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before = log_.Bytes();
    c.report();
    std::string added = log_.Bytes().substr(before.size());
    EXPECT_EQ(added, kxtest::Utf16LeBytes(std::string("13:14:15.678  ") + c.line + "\r\n"));
  }
}

TEST_F(RuntimeLogReports, WithdrawWritesNothingAndLongInsertsAreCut) {
  WithdrawMessage(0xE073007F);
  EXPECT_EQ(log_.Bytes(), "");

  ReportMessage(5, 0xE0730072, {std::u16string(5000, u'y')});
  std::u16string line = kx::Utf8ToUtf16(log_.Text());
  // 2055 units of text, then the code suffix and the line end.
  const std::u16string suffix = u" (Error: -529334158)\r\n";
  ASSERT_EQ(line.size(), 14 + 2055 + suffix.size());
  EXPECT_EQ(line.substr(14, 18), u"cannot create DB: ");
  EXPECT_EQ(line.substr(14 + 2055), suffix);
}

TEST_F(RuntimeLogReports, TheCutKeepsSurrogatePairsWhole) {
  // "cannot create DB: " is 18 units; the pair would take units 2055 and 2056.
  ReportMessage(5, 0xE0730072, {std::u16string(2036, u'y') + u"\U0001F600"});
  EXPECT_EQ(log_.Bytes(), kxtest::Utf16LeBytes("13:14:15.678  cannot create DB: " +
                                               std::string(2036, 'y') +
                                               " (Error: -529334158)\r\n"));
}

TEST_F(RuntimeLogReports, MessageIdsGiveFormatErrorWhenNoModuleIsBound) {
  ExitReporting();
  ReportInfo(MSG_STARTED);
  EXPECT_EQ(log_.Text(), "13:14:15.678  Format error\r\n");
}

// A log that cannot be opened loses the line: nothing is written anywhere,
// not to the host's stderr either, the directory in its place is left alone,
// and the next line goes to the log again once it can be opened.
TEST(RuntimeLog, AnUnopenableLogLosesTheLineQuietly) {
  kxtest::TempRuntimeLog log;
  std::filesystem::create_directories(log.path());  // a directory where the file should be
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  ReportText(5, "lost");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(std::filesystem::is_directory(log.path()));
  EXPECT_TRUE(std::filesystem::is_empty(log.path()));

  std::filesystem::remove(log.path());
  ReportText(5, "kept");
  const std::string text = log.Text();
  EXPECT_EQ(text.find("lost"), std::string::npos) << text;
  EXPECT_NE(text.find("kept"), std::string::npos) << text;
}

// Reports with the fake controller's message sink and text server.
class SinkReports : public testing::Test {
 protected:
  void SetUp() override {
    const std::string module = kxtest::BuiltModule("logserver_fake_runtime");
    registry_.RegisterClass(CLSID_FakeController, module, "Kestrix7.Manager.IFController.3");
    ASSERT_EQ(CoCreateInstance(CLSID_FakeController, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IFakeControllerControl, control_.PutVoid()),
              S_OK);
    control_->EnableMessageSink(1);
    control_.As(IID_IKXRunningObjects, &rot_);
    ComPtr<IUnknown> text;
    registry_.RegisterClass(CLSID_FakeTextServer, module);
    ASSERT_EQ(CoCreateInstance(CLSID_FakeTextServer, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               text.PutVoid()),
              S_OK);
    text_ = text;
  }
  // SetUp may have stopped early (the fake runtime module missing): only what
  // it made is undone, so the test fails instead of the whole binary.
  void TearDown() override {
    ExitReporting();
    ResetReportingForTesting();
    if (rot_) rot_->RevokeRunningObject(CLSID_KXTextServer);
    if (control_) control_->EnableMessageSink(0);
  }

  void PublishTextServer() { rot_->RegisterRunningObject(CLSID_KXTextServer, text_.get()); }

  std::string Take() {
    kx::BStr lines;
    control_->TakeReports(lines.Put());
    return lines.Utf8();
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  ComPtr<IFakeControllerControl> control_;
  ComPtr<IKXRunningObjects> rot_;
  ComPtr<IUnknown> text_;
};

TEST_F(SinkReports, PlainFormWithoutTextServer) {
  InitReporting(u"LogServer", -127);
  ReportMessage(5, 0xE0730072, {std::u16string(u"/x.KXL")});
  ReportInfo(MSG_STARTING);
  ReportText(7, "severe");
  WithdrawMessage(0xE073007F);
  EXPECT_EQ(Take(),
            "coded|LogServer|0xE0730072|0|5|cannot create DB: /x.KXL\n"
            "trace|LogServer|logserver is starting ...\n"
            "message|LogServer|7|severe\n"
            "coded|LogServer|0x6073007F|0|0|---\n");
  EXPECT_EQ(log_.Bytes(), "");  // nothing reaches the runtime log while a sink exists
}

TEST_F(SinkReports, CodeFormThroughTheTextServer) {
  PublishTextServer();
  InitReporting(u"LogServer", -127);
  ReportMessage(5, 0xE0730072, {std::u16string(u"D:\\x.KXL")});
  // A message whose key the text server does not know falls back to the plain text.
  ReportInfo(MSG_STARTED);
  // A "$" text is resolved before the error suffix is appended.
  ReportMessageHResult(0xE0730072, E_FAIL, {std::u16string(u"y")});
  EXPECT_EQ(Take(),
            "coded|LogServer|0xE0730072|0|5|$4711|$D:\\x.KXL\n"
            "trace|LogServer|... started\n"
            "coded|LogServer|0xE0730072|0|5|resolved 4711|$y - Error: 0x80004005 (Unspecified "
            "error.)\n");
}

TEST_F(SinkReports, TextGroupZeroNeverUsesTheCodeForm) {
  PublishTextServer();
  InitReporting(u"LogServer", 0);
  ReportMessage(5, 0xE0730072, {std::u16string(u"x")});
  EXPECT_EQ(Take(), "coded|LogServer|0xE0730072|0|5|cannot create DB: x\n");
}

TEST_F(SinkReports, GermanTextsWhenTheRegistrySaysSo) {
  kx::reg::Registry(registry_.path())
      .SetValue(kx::reg::Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0", "LCID",
                kx::reg::Value::Dword(1031));
  InitReporting(u"LogServer", 0);
  ReportInfo(MSG_STARTING);
  EXPECT_EQ(Take(), "trace|LogServer|Protokollserver wird gestartet ...\n");
  EXPECT_EQ(ReportingLanguage(), 1031u);
}

}  // namespace
}  // namespace kxls
