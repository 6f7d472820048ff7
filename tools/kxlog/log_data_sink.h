// The one asynchronous result of a GetLogData / GetLogData2 transaction as a
// client program receives it: an IKXLogEvents sink that converts each row
// during the call (the arrays are the server's) and a bounded wait for them.
// It lives on the heap and counts its references: the server's delivery
// thread still holds one after the call that wakes the waiter, and releases
// it when the waiter may already have moved on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "kestrix/logserver.h"

namespace kxlog {

// One row as the server hands it; pointers valid during the conversion only.
struct LogDataRow {
  LONG category, event;
  BSTR user;
  DATE date;
  BSTR text, param1;
  LONG param2;
  BSTR logbook;
  LONG id;
  bool hasNotes;
  const VARIANT* arg;  // GetLogData2: the machine as VT_BSTR; else null
};

template <typename Row>
class LogDataSink final : public IKXLogEvents {
 public:
  using Convert = std::function<Row(const LogDataRow&)>;
  LogDataSink(LONG transaction, Convert convert)
      : transaction_(transaction), convert_(std::move(convert)) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXLogEvents) {
      *ppv = static_cast<IKXLogEvents*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT OnStartStopLog(LONG, LONG, LONG*, VARIANT_BOOL) override { return S_OK; }
  HRESULT OnLogTicker(LONG, BSTR, LONG) override { return S_OK; }
  HRESULT OnRequestedLogData(LONG tx, LONG count, LONG* cats, LONG* events, BSTR* users,
                             DATE* dates, BSTR* texts, BSTR* params1, LONG* params2, BSTR* files,
                             LONG* ids, VARIANT_BOOL* notes, VARIANT* args) override {
    if (tx != transaction_) return S_OK;
    // A negative count: the server could not read a logbook (and said so).
    const bool failed = count < 0;
    std::vector<Row> rows;
    rows.reserve(static_cast<size_t>(count > 0 ? count : 0));
    for (LONG i = 0; i < count; ++i) {
      rows.push_back(convert_({cats[i], events[i], users[i], dates[i], texts[i], params1[i],
                               params2[i], files[i], ids[i], notes[i] != 0,
                               args ? &args[i] : nullptr}));
    }
    std::lock_guard<std::mutex> lock(mu_);
    rows_ = std::move(rows);
    failed_ = failed;
    done_ = true;
    cv_.notify_all();
    return S_OK;
  }
  // False when no result came within the limit. *readFailed: the result
  // says that the server could not read a logbook (no rows then).
  bool Wait(std::vector<Row>* rows, std::chrono::seconds limit, bool* readFailed = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!cv_.wait_for(lock, limit, [this] { return done_; })) return false;
    *rows = std::move(rows_);
    if (readFailed) *readFailed = failed_;
    return true;
  }

 private:
  ~LogDataSink() = default;

  std::atomic<ULONG> refs_{1};
  LONG transaction_;
  Convert convert_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  bool failed_ = false;
  std::vector<Row> rows_;
};

}  // namespace kxlog
