#include "frame/event_delivery.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <string>
#include <thread>

#include "frame/module_threads.h"
#include "frame/server_object.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "runtime/reporting.h"

namespace kxls {
namespace {

std::atomic<int32_t> g_activeFirings{0};
std::atomic<bool> g_stopRequested{false};

// Counts one delivery for as long as it runs, whichever way it ends.
class FiringScope {
 public:
  FiringScope() { g_activeFirings.fetch_add(1); }
  ~FiringScope() { g_activeFirings.fetch_sub(1); }
};

// Runs call on each addressed sink of the server's IKXLogEvents point.
// REQUIRES: the caller counts the delivery in g_activeFirings.
template <typename Call>
void Deliver(CKXEInterface& server, DWORD targetCookie, const char* method, Call call) {
  try {
    ConnectionPoint& point = server.LogEventsPoint();
    const size_t slots = point.SlotCount();
    for (size_t i = 0; i < slots; ++i) {
      if (g_stopRequested.load()) return;
      IUnknown* raw = nullptr;
      DWORD cookie = 0;
      if (!point.ReadSlot(i, &raw, &cookie)) return;
      if (!raw) continue;
      // The slot holds the sink as queried for IKXLogEvents at Advise.
      auto sink = kx::ComPtr<IKXLogEvents>::Attach(static_cast<IKXLogEvents*>(raw));
      if (targetCookie != 0 && targetCookie != cookie) continue;
      HRESULT hr;
      try {
        hr = call(sink.get());
      } catch (...) {
        hr = E_FAIL;  // a sink must not throw; treat it as failing
      }
      if (FAILED(hr)) ReportHResult(method, hr);
      if (targetCookie != 0) return;  // only one connection can match
    }
  } catch (...) {
    ReportHResult(method, E_FAIL);
  }
}

// What a ticker thread receives; owned and freed by the thread.
struct TickerRecord {
  CKXEInterface* server;  // holds a reference
  LONG eventNo;
  LONG param2;
  bool hasText;
  std::u16string text;
};

void RunTicker(TickerRecord* record) {
  if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
    Deliver(*record->server, 0, "OnLogTicker", [record](IKXLogEvents* sink) {
      BSTR text = record->hasText ? SysAllocStringLen(record->text.data(),
                                                      static_cast<uint32_t>(record->text.size()))
                                  : nullptr;
      HRESULT hr;
      try {
        hr = sink->OnLogTicker(record->eventNo, text, record->param2);
      } catch (...) {
        SysFreeString(text);
        throw;
      }
      SysFreeString(text);
      return hr;
    });
    CoUninitialize();
  }
  record->server->Release();
  delete record;
  g_activeFirings.fetch_sub(1);  // counted when the ticker was fired
}

}  // namespace

void ResetFirings() {
  g_stopRequested.store(false);
  g_activeFirings.store(0);
}

void WaitForFirings(uint32_t ms) {
  g_stopRequested.store(true);
  for (uint32_t waits = 0; g_activeFirings.load() > 0 && waits < ms / 10; ++waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FiringStopRequested() { return g_stopRequested.load(); }
int32_t ActiveFirings() { return g_activeFirings.load(); }

void FireLogTicker(CKXEInterface& server, LONG eventNo, const OLECHAR* text, LONG param2) {
  auto* record = new (std::nothrow) TickerRecord{&server, eventNo, param2, text != nullptr, {}};
  if (!record) return;
  // Counted from now, not from when the thread runs, so that a stop waits
  // for a ticker whose thread has not started yet.
  g_activeFirings.fetch_add(1);
  bool started = false;
  try {
    if (text) record->text = std::u16string(kx::AsView(text));
    server.AddRef();
    started = StartModuleThread([record] { RunTicker(record); });
    if (!started) server.Release();
  } catch (...) {
  }
  if (!started) {
    delete record;  // no thread: the ticker is lost without notice
    g_activeFirings.fetch_sub(1);
  }
}

void FireStartStopLog(CKXEInterface& server, LONG catId, LONG eventCount, LONG* events,
                      VARIANT_BOOL start) {
  FiringScope scope;
  Deliver(server, 0, "OnStartStopLog", [&](IKXLogEvents* sink) {
    return sink->OnStartStopLog(catId, eventCount, events, start);
  });
}

void FireRequestedLogData(CKXEInterface& server, DWORD clientCookie, LONG transactionId,
                          const LogDataArrays& d) {
  FiringScope scope;
  Deliver(server, clientCookie, "OnRequestedLogData", [&](IKXLogEvents* sink) {
    return sink->OnRequestedLogData(transactionId, d.count, d.catIds, d.events, d.users,
                                    d.timeStamps, d.texts, d.params1, d.params2,
                                    d.historicalFilenames, d.logIds, d.hasNotes, d.args);
  });
}

}  // namespace kxls
