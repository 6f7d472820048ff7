/*
 * Tests event delivery against a real server object created for each test, whose IKXLogEvents
 * connection point receives stack-allocated RecordingSink objects. The fixture clears the firing
 * state before and after each test, so a stop requested in one test cannot silence the next. It
 * also swaps in a temporary registry and runtime log, and the log shows what a failing sink
 * reported. Tickers run on their own threads and are awaited by polling a condition. Cookies are
 * expected to be handed out as 1, 2, 3 in the order of Advise, and the final Unadvise calls rely
 * on this.
 */
#include "frame/event_delivery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "frame/server_object.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/com_ptr.h"
#include "testing/temp_registry.h"

namespace kxls {
namespace {

using kx::ComPtr;

// A sink that records what reached it and answers with a chosen result; an
// optional hook runs inside the callback.
class RecordingSink final : public IKXLogEvents {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXLogEvents) {
      *ppv = static_cast<IKXLogEvents*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // Release never deletes, because the sinks live on the stack. refs starts at 1, so it only shows
  // whether every reference the server took was given back.
  ULONG AddRef() override { return ++refs; }
  ULONG Release() override { return --refs; }

  HRESULT OnRequestedLogData(LONG transaction, LONG count, LONG*, LONG*, BSTR*, DATE*, BSTR*,
                             BSTR*, LONG*, BSTR*, LONG*, VARIANT_BOOL*, VARIANT*) override {
    return Record("data " + std::to_string(transaction) + " " + std::to_string(count));
  }
  HRESULT OnStartStopLog(LONG cat, LONG n, LONG* events, VARIANT_BOOL start) override {
    return Record("startstop " + std::to_string(cat) + " " + std::to_string(n) + " " +
                  std::to_string(n > 0 ? events[0] : -1) + " " + std::to_string(start));
  }
  HRESULT OnLogTicker(LONG eventNo, BSTR text, LONG param2) override {
    std::u16string t = text ? std::u16string(text, SysStringLen(text)) : u"(null)";
    return Record("ticker " + std::to_string(eventNo) + " " + kx::Utf16ToUtf8(t) + " " +
                  std::to_string(param2));
  }

  // entered counts before the hook and delivered counts after it, so a test can tell a sink
  // blocked inside the hook from one that has returned.
  HRESULT Record(const std::string& what) {
    calls.push_back(what);
    ++entered;
    if (hook) hook();
    ++delivered;
    return result;
  }

  std::atomic<ULONG> refs{1};
  std::vector<std::string> calls;
  std::atomic<int> entered{0};
  std::atomic<int> delivered{0};
  HRESULT result = S_OK;
  std::function<void()> hook;
};

class EventDelivery : public testing::Test {
 protected:
  void SetUp() override {
    ResetFirings();
    CKXEInterface* raw = nullptr;
    ASSERT_EQ(CKXEInterface::Create(&raw), S_OK);
    server_ = ComPtr<CKXEInterface>::Attach(raw);
    ASSERT_EQ(server_->FindConnectionPoint(IID_IKXLogEvents, point_.Put()), S_OK);
  }
  void TearDown() override { ResetFirings(); }

  DWORD Connect(RecordingSink& sink) {
    DWORD cookie = 0;
    EXPECT_EQ(point_->Advise(&sink, &cookie), S_OK);
    return cookie;
  }

  // Polls every 10 ms for at most 500 rounds, about five seconds, and does not fail on its own;
  // the checks after it do.
  static void WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  ComPtr<CKXEInterface> server_;
  ComPtr<IConnectionPoint> point_;
};

TEST_F(EventDelivery, WithoutSinksNothingHappensAndNothingIsReported) {
  LONG events[] = {1};
  FireStartStopLog(*server_, 5, 1, events, VARIANT_TRUE);
  // An empty LogDataArrays has count 0 and null arrays. With no sink connected, neither call
  // reaches a sink or reports an error.
  FireRequestedLogData(*server_, 1, 9, {});
  EXPECT_EQ(ActiveFirings(), 0);
  EXPECT_EQ(log_.Bytes(), "");
}

TEST_F(EventDelivery, TargetCookieSelectsOneSinkOrNone) {
  RecordingSink a, b;
  Connect(a);
  Connect(b);
  // Cookie 2 belongs to b, the second sink advised, and cookie 9 belongs to no one, so only b sees
  // transaction 7 and no sink sees 8.
  FireRequestedLogData(*server_, 2, 7, {});
  FireRequestedLogData(*server_, 9, 8, {});
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(b.calls, (std::vector<std::string>{"data 7 0"}));
  LONG events[] = {3, 4};
  FireStartStopLog(*server_, 5, 2, events, VARIANT_FALSE);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"startstop 5 2 3 0"}));
  EXPECT_EQ(b.calls.back(), "startstop 5 2 3 0");
  point_->Unadvise(1);
  point_->Unadvise(2);
}

TEST_F(EventDelivery, AFailingSinkIsReportedOnceAndTheNextStillGetsTheTicker) {
  RecordingSink failing, next;
  failing.result = E_FAIL;
  Connect(failing);
  Connect(next);
  FireLogTicker(*server_, 17, u"2026-12-12", 3);
  WaitFor([&] { return next.delivered.load() == 1; });
  WaitFor([] { return ActiveFirings() == 0; });
  EXPECT_EQ(failing.calls, (std::vector<std::string>{"ticker 17 2026-12-12 3"}));
  EXPECT_EQ(next.calls, (std::vector<std::string>{"ticker 17 2026-12-12 3"}));
  std::string log = log_.Text();
  EXPECT_NE(log.find("OnLogTicker - Error: 0x80004005 (Unspecified error.)"), std::string::npos)
      << log;
  // A second occurrence of the method name after the first would mean the failure was reported
  // twice.
  EXPECT_EQ(log.find("OnLogTicker", log.find("OnLogTicker") + 1), std::string::npos) << log;
  point_->Unadvise(1);
  point_->Unadvise(2);
}

TEST_F(EventDelivery, ANullTickerTextStaysNull) {
  RecordingSink sink;
  Connect(sink);
  FireLogTicker(*server_, 1, nullptr, 0);
  WaitFor([&] { return sink.delivered.load() == 1; });
  EXPECT_EQ(sink.calls, (std::vector<std::string>{"ticker 1 (null) 0"}));
  WaitFor([] { return ActiveFirings() == 0; });
  point_->Unadvise(1);
}

TEST_F(EventDelivery, ASinkThatUnadvisesItselfDoesNotDisturbTheOthers) {
  RecordingSink first, second, third;
  DWORD c1 = Connect(first);
  Connect(second);
  Connect(third);
  first.hook = [&] { point_->Unadvise(c1); };
  LONG events[] = {1};
  FireStartStopLog(*server_, 2, 1, events, VARIANT_TRUE);
  EXPECT_EQ(first.calls.size(), 1u);
  EXPECT_EQ(second.calls.size(), 1u);
  EXPECT_EQ(third.calls.size(), 1u);
  // Both the delivery's reference on first and the one taken at Advise are returned, even though
  // first left the point during its own callback.
  EXPECT_EQ(first.refs, 1u);
  point_->Unadvise(2);
  point_->Unadvise(3);
}

TEST_F(EventDelivery, AThrowingSinkCountsAsFailing) {
  RecordingSink throwing, next;
  // The throw passes out of Record through the sink's method into Deliver, which counts it as
  // E_FAIL.
  throwing.hook = [] { throw 42; };
  Connect(throwing);
  Connect(next);
  LONG events[] = {1};
  FireStartStopLog(*server_, 2, 1, events, VARIANT_TRUE);
  EXPECT_EQ(next.calls.size(), 1u);
  EXPECT_NE(log_.Text().find("OnStartStopLog - Error: 0x80004005"), std::string::npos);
  point_->Unadvise(1);
  point_->Unadvise(2);
}

TEST_F(EventDelivery, AfterStopNoEventReachesASinkUntilTheNextInit) {
  RecordingSink sink;
  Connect(sink);
  ASSERT_EQ(server_->SStopServer(), S_OK);
  EXPECT_TRUE(FiringStopRequested());
  LONG events[] = {1};
  // With a stop requested, each delivery returns before its first sink. The ticker's thread still
  // starts and ends, and the wait for no active firings covers that.
  FireStartStopLog(*server_, 2, 1, events, VARIANT_TRUE);
  FireLogTicker(*server_, 1, u"x", 0);
  WaitFor([] { return ActiveFirings() == 0; });
  EXPECT_TRUE(sink.calls.empty());
  tagSERVER_STATE state;
  server_->SInitServer(0, &state);  // no runtime: down, but delivering again
  FireStartStopLog(*server_, 2, 1, events, VARIANT_TRUE);
  EXPECT_EQ(sink.calls.size(), 1u);
  point_->Unadvise(1);
}

TEST_F(EventDelivery, ATickerOutlivesTheClientsReferenceAndAStopWaitsBoundedly) {
  RecordingSink slow;
  std::atomic<bool> release{false};
  slow.hook = [&] {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  Connect(slow);
  FireLogTicker(*server_, 1, u"late", 0);
  WaitFor([&] { return slow.entered.load() == 1; });
  // The stop waits at most its bound while the sink blocks.
  WaitForFirings(50);
  // Fifty milliseconds are five waits of 10 ms. The hook still holds the sink, so the ticker is
  // still counted.
  EXPECT_EQ(ActiveFirings(), 1);
  // The client lets go; the delivery still holds the server.
  point_.Reset();
  server_.Reset();
  release.store(true);
  WaitFor([] { return ActiveFirings() == 0; });
  EXPECT_EQ(ActiveFirings(), 0);
  // The ticker thread's reference was the last: the server released its sink.
  WaitFor([&] { return slow.refs.load() == 1; });
  EXPECT_EQ(slow.refs.load(), 1u);
}

}  // namespace
}  // namespace kxls
