#include "runtime/async_value_writer.h"

#include <system_error>

#include "runtime/kernel_link.h"
#include "runtime/kernel_value.h"

namespace kxls {

AsyncValueWriter::AsyncValueWriter(IUnknown& owner, KernelLink& link)
    : owner_(owner), link_(link) {}

AsyncValueWriter::~AsyncValueWriter() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  for (Write& w : queue_) ClearKernelValue(&w.value);
}

void AsyncValueWriter::Enqueue(LONG handle, const KXVALUE& value) {
  Write w{handle, {}};
  if (!CopyKernelValue(value, &w.value)) return;  // memory short: lost like a failed write
  std::unique_lock<std::mutex> lock(mu_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&AsyncValueWriter::Run, this);
      ++threadsStarted_;
    } catch (const std::system_error&) {
      lock.unlock();
      link_.SetValue(w.handle, w.value);
      ClearKernelValue(&w.value);
      return;
    }
  }
  queue_.push_back(w);
  if (!holdsOwner_) {
    // Taken under mu_ so that the writer cannot drop it before it exists.
    holdsOwner_ = true;
    owner_.AddRef();
  }
  lock.unlock();
  wake_.notify_one();
}

void AsyncValueWriter::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  if (thread_.get_id() == std::this_thread::get_id()) return;
  idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
}

int AsyncValueWriter::ThreadsStarted() {
  std::lock_guard<std::mutex> lock(mu_);
  return threadsStarted_;
}

void AsyncValueWriter::Run() {
  const bool com = SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (queue_.empty()) break;  // stopped
    Write w = queue_.front();
    queue_.pop_front();
    writing_ = true;
    lock.unlock();
    if (com) link_.SetValue(w.handle, w.value);
    ClearKernelValue(&w.value);
    lock.lock();
    writing_ = false;
    if (!queue_.empty()) continue;
    idle_.notify_all();
    holdsOwner_ = false;
    lock.unlock();
    // Possibly the last reference: then the server and this writer are gone
    // when Release returns, and the thread has been detached.
    if (owner_.Release() == 0) break;
    // Otherwise a destructor running elsewhere joins this thread, so the
    // writer stays alive until the loop sees stop_.
    lock.lock();
  }
  if (lock.owns_lock()) lock.unlock();
  if (com) CoUninitialize();
}

}  // namespace kxls
