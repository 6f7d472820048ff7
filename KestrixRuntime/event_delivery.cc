/*
 * Runs one worker thread that drains a FIFO of jobs. Posters append a job and count it under
 * State::mu. The thread pops one job, calls sinks with the lock released, then counts it done and
 * wakes waiters, which is what Flush waits on. Value-change jobs look up their cookies at delivery
 * time, while traced-items jobs go to whatever sinks a Snapshot returns.
 */
#include "event_delivery.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "kestrix/runtime.h"
#include "module_state.h"
#include "value_change_block.h"

namespace kxrt {

struct EventDelivery::State {
  // Either a traced-items notice (tracedItems true, the rest unused) or a value change with its
  // block bytes, record count and cookies.
  struct Job {
    bool tracedItems = false;
    std::vector<uint8_t> block;
    LONG count = 0;
    std::vector<DWORD> cookies;
  };
  std::shared_ptr<SinkTable> events;
  std::shared_ptr<SinkTable> traceEvents;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  // Jobs finish in queue order, so done reaching a recorded posted value means every job up to it
  // is through.
  uint64_t posted = 0;
  uint64_t done = 0;
  bool stop = false;
};

namespace {

using Job = EventDelivery::State::Job;

void Deliver(EventDelivery::State& s, const Job& job) {
  if (job.tracedItems) {
    for (auto& [cookie, sink] : s.traceEvents->Snapshot()) {
      try {
        // The cast matches because each entry is the pointer obtained for that table's interface
        // at Advise.
        static_cast<IKXItemTraceEvents*>(sink.get())->OnTracedItemsChanged();
      } catch (...) {
      }
    }
    return;
  }
  for (DWORD cookie : job.cookies) {
    kx::ComPtr<IUnknown> sink = s.events->Find(cookie);
    if (!sink) continue;  // unadvised meanwhile
    VARIANT block;
    // Each sink gets its own VARIANT, cleared after the call. A failed conversion skips only that
    // sink.
    if (FAILED(BlockToVariant(job.block, &block))) continue;
    try {
      static_cast<IKXEvents*>(sink.get())->OnValueChange(job.count, block, 0, 0);
    } catch (...) {
    }
    VariantClear(&block);
  }
}

void Run(std::shared_ptr<EventDelivery::State> s) {
  std::unique_lock<std::mutex> lock(s->mu);
  for (;;) {
    s->cv.wait(lock, [&] { return s->stop || !s->jobs.empty(); });
    // Stop is tested before the queue, so jobs still queued at shutdown are dropped.
    if (s->stop) break;
    Job job = std::move(s->jobs.front());
    s->jobs.pop_front();
    // Unlocked during delivery so posters and Flush are not blocked and a sink may call back into
    // the kernel.
    lock.unlock();
    Deliver(*s, job);
    lock.lock();
    ++s->done;
    s->cv.notify_all();
  }
  lock.unlock();
  // The state reference is dropped before ModuleObjectDestroyed, so the thread holds nothing once
  // the module count falls.
  s.reset();
  ModuleObjectDestroyed();
}

}  // namespace

EventDelivery::EventDelivery(std::shared_ptr<SinkTable> events,
                             std::shared_ptr<SinkTable> traceEvents)
    : state_(std::make_shared<State>()) {
  state_->events = std::move(events);
  state_->traceEvents = std::move(traceEvents);
  // The thread counts as an object of the module until it has left the
  // module's code.
  ModuleObjectCreated();
  thread_ = std::thread(Run, state_);
}

EventDelivery::~EventDelivery() {
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stop = true;
    state_->jobs.clear();
  }
  // Wakes both the thread and any Flush, whose wait also ends on stop.
  state_->cv.notify_all();
  if (thread_.get_id() == std::this_thread::get_id()) {
    // The last reference went away inside a sink call on this very thread;
    // it ends on its own once the call returns.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void EventDelivery::PostValueChange(std::vector<uint8_t> block, LONG count,
                                    std::vector<DWORD> cookies) {
  // With no cookies nothing is queued and posted stays unchanged.
  if (cookies.empty()) return;
  Job job;
  job.block = std::move(block);
  job.count = count;
  job.cookies = std::move(cookies);
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
  }
  state_->cv.notify_all();
}

void EventDelivery::PostTracedItemsChanged() {
  Job job;
  job.tracedItems = true;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->jobs.push_back(std::move(job));
    ++state_->posted;
  }
  state_->cv.notify_all();
}

void EventDelivery::Flush() {
  std::unique_lock<std::mutex> lock(state_->mu);
  // Only jobs posted before this point are awaited; later posts do not extend the wait.
  uint64_t target = state_->posted;
  state_->cv.wait(lock, [&] { return state_->done >= target || state_->stop; });
}

}  // namespace kxrt
