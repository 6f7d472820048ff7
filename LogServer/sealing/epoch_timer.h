// The timer that ends the seal chain's epochs while nothing is logged and
// gives the process's turn on the chain up when it is idle: it calls its
// task, which answers how long to sleep before the next call. Wake() calls
// the task early (a turn was taken, which wants a shorter sleep).
// Destroying the timer stops and joins its thread; the owner must not hold
// a lock the task takes while doing so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kxls {

class EpochTimer {
 public:
  using Task = std::function<std::chrono::milliseconds()>;
  explicit EpochTimer(Task task);
  ~EpochTimer();
  EpochTimer(const EpochTimer&) = delete;
  EpochTimer& operator=(const EpochTimer&) = delete;

  void Wake();

 private:
  void Run();

  Task task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool woken_ = false;
  std::thread thread_;
};

}  // namespace kxls
