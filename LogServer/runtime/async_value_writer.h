// The background writer behind SetValueAsync: one thread per server object
// drains a queue of kernel writes in the order they were queued. The entry
// counter is written after every stored entry, so a thread per write would
// start as many threads as entries; the queue keeps the calls fire-and-forget
// at the cost of one thread.
//
// While writes are queued or one is running, the writer holds a reference on
// its owner (the server object), so a write may outlive the client's last reference.
// When the writer drops the last reference itself, the server object, and
// with it this writer, is destroyed on the writer's own thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "kestrix/runtime.h"

namespace kxls {

class KernelLink;

class AsyncValueWriter {
 public:
  AsyncValueWriter(IUnknown& owner, KernelLink& link);
  // Stops the thread. The queue is empty by then, because queued writes keep
  // the server alive. On the writer's own thread the thread is detached
  // instead of joined, and it touches nothing of the writer afterwards.
  ~AsyncValueWriter();
  AsyncValueWriter(const AsyncValueWriter&) = delete;
  AsyncValueWriter& operator=(const AsyncValueWriter&) = delete;

  // Queues a copy of value (strings and VARIANTs included) for handle. The
  // thread starts with the first write; when it cannot be started the write
  // is made on the caller's thread.
  void Enqueue(LONG handle, const KXVALUE& value);

  // Waits until every write queued so far has been made. Not to be called
  // under the Logbook lock: a kernel may report the write back to the
  // server's sink, which takes that lock on the writer's thread. Returns at
  // once on the writer's own thread.
  void Flush();

  // Threads started over the writer's life: 1 once anything was written.
  int ThreadsStarted();

 private:
  struct Write {
    LONG handle;
    KXVALUE value;  // owned copy
  };

  void Run();

  IUnknown& owner_;
  KernelLink& link_;
  std::mutex mu_;
  std::condition_variable wake_;  // work queued or stop
  std::condition_variable idle_;  // queue drained and no write running
  std::deque<Write> queue_;       // guarded by mu_, as are the fields below
  bool writing_ = false;
  bool holdsOwner_ = false;       // the writer owns one reference on owner_
  bool stop_ = false;
  int threadsStarted_ = 0;
  std::thread thread_;
};

}  // namespace kxls
