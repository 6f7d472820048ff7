#include "logbook/epoch_timer.h"

#include <algorithm>

namespace kxls {

// Fifteen looks per interval: an epoch ends at most a fifteenth of the
// interval late (a minute of fifteen), and a task that found nothing due
// costs a comparison.
EpochTimer::EpochTimer(std::chrono::milliseconds interval, std::function<void()> task)
    : period_(std::max(std::chrono::milliseconds(1), interval / 15)), task_(std::move(task)) {
  thread_ = std::thread(&EpochTimer::Run, this);
}

EpochTimer::~EpochTimer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void EpochTimer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, period_, [this] { return stop_; })) {
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace kxls
