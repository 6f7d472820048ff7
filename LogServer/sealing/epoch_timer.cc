/*
 * Calls a task repeatedly on its own thread, sleeping between calls as long as the task returns,
 * but at least 1 ms. Wake cuts the sleep short, and the destructor sets stop_ and joins the
 * thread.
 */
#include "sealing/epoch_timer.h"

#include <algorithm>

namespace kxls {

EpochTimer::EpochTimer(Task task) : task_(std::move(task)) {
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

void EpochTimer::Wake() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
  }
  wake_.notify_all();
}

void EpochTimer::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  std::chrono::milliseconds sleep(1);
  while (!stop_) {
    wake_.wait_for(lock, sleep, [this] { return stop_ || woken_; });
    if (stop_) break;
    woken_ = false;
    // The mutex is released while the task runs, so Wake and the destructor do not wait on the
    // task.
    lock.unlock();
    sleep = std::max(std::chrono::milliseconds(1), task_());
    lock.lock();
  }
}

}  // namespace kxls
