// The timer that ends the seal chain's epochs while nothing is logged: it
// wakes several times an interval and calls its task, which ends the epoch
// when it is due. Destroying the timer stops and joins its thread; the
// owner must not hold a lock the task takes while doing so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace kxls {

class EpochTimer {
 public:
  EpochTimer(std::chrono::milliseconds interval, std::function<void()> task);
  ~EpochTimer();
  EpochTimer(const EpochTimer&) = delete;
  EpochTimer& operator=(const EpochTimer&) = delete;

 private:
  void Run();

  const std::chrono::milliseconds period_;
  std::function<void()> task_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kxls
