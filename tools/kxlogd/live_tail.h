// The live tail: one thread finds the entries stored since it last looked,
// in every logbook, and hands each open stream those its filters let
// through. Entries come from any writer of the project (other processes
// too), so it asks the server rather than watching the daemon's own posts;
// a post through the daemon only wakes it early. It asks nothing while no
// stream is open.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "log_service.h"

namespace kxlogd {

class LiveTail {
 public:
  using Deliver = std::function<void(std::vector<EntryRow> rows)>;

  explicit LiveTail(LogService* service);
  ~LiveTail();  // stops the thread

  // From now on, new entries that `filter` lets through go to `deliver`, in
  // the order of CompareEntries within each call; called on the tail's
  // thread, so it must not block. Returns the subscription's number.
  uint64_t Subscribe(EntryFilter filter, Deliver deliver);
  void Unsubscribe(uint64_t id);
  // Something was stored: look now rather than at the next tick.
  void Poke();
  size_t subscribers() const;

 private:
  void Run();
  void Poll();

  struct Subscription {
    EntryFilter filter;
    Deliver deliver;
  };

  LogService* service_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false, poked_ = false;
  uint64_t nextId_ = 1;
  std::map<uint64_t, Subscription> subs_;

  // Only the tail's thread touches these.
  DATE seenUpTo_ = 0;             // newest entry time handed out
  std::set<std::pair<DATE, std::pair<std::string, int32_t>>> recent_;  // handed out, within the lookback
  std::thread thread_;
};

}  // namespace kxlogd
