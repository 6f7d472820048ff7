// The kernel's delivery thread: one per kernel, draining a queue in order.
// Sinks are called on it and never under a kernel lock; a sink that fails,
// throws or unadvises itself affects only its own delivery. The thread and
// the queue share their state with the kernel through a shared pointer, so
// a kernel released from inside a sink call does not pull the state from
// under the running delivery.
#pragma once

#include <memory>
#include <thread>
#include <vector>

#include "connection_point.h"

namespace kxrt {

class EventDelivery {
 public:
  // events: the IKXEvents sinks; traceEvents: the IKXItemTraceEvents sinks.
  EventDelivery(std::shared_ptr<SinkTable> events, std::shared_ptr<SinkTable> traceEvents);
  ~EventDelivery();
  EventDelivery(const EventDelivery&) = delete;
  EventDelivery& operator=(const EventDelivery&) = delete;

  // OnValueChange(count, block) to each of cookies that is still advised
  // when its turn comes.
  void PostValueChange(std::vector<uint8_t> block, LONG count, std::vector<DWORD> cookies);
  // OnTracedItemsChanged to every advised item trace sink.
  void PostTracedItemsChanged();
  // Waits until everything posted before the call has been delivered. Not
  // to be called from a sink.
  void Flush();

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace kxrt
