#include "live_tail.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace kxlogd {
namespace {

constexpr DATE kSecond = 1.0 / 86400.0;
// How late an entry may reach the store after its time and still be seen:
// writers take the time before they take the server's lock, and the store
// commits after it.
constexpr DATE kLookback = 2 * kSecond;
// Entries dated this far ahead of the clock are handed out once it reaches them.
constexpr DATE kAhead = 1 * kSecond;
constexpr auto kTick = std::chrono::milliseconds(100);

}  // namespace

LiveTail::LiveTail(LogService* service) : service_(service), thread_([this] { Run(); }) {}

LiveTail::~LiveTail() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

uint64_t LiveTail::Subscribe(EntryFilter filter, Deliver deliver) {
  std::lock_guard<std::mutex> lock(mu_);
  const uint64_t id = nextId_++;
  subs_.emplace(id, Subscription{std::move(filter), std::move(deliver)});
  wake_.notify_all();
  return id;
}

void LiveTail::Unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  subs_.erase(id);
}

void LiveTail::Poke() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    poked_ = true;
  }
  wake_.notify_all();
}

size_t LiveTail::subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subs_.size();
}

void LiveTail::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    if (subs_.empty()) {
      // Nobody listens: ask nothing, and start afresh with the next stream.
      seenUpTo_ = 0;
      recent_.clear();
      wake_.wait(lock, [&] { return stop_ || !subs_.empty(); });
      continue;
    }
    wake_.wait_for(lock, kTick, [&] { return stop_ || poked_; });
    if (stop_) break;
    poked_ = false;
    lock.unlock();
    Poll();
    lock.lock();
  }
}

void LiveTail::Poll() {
  const DATE now = LocalNow();
  if (seenUpTo_ == 0) seenUpTo_ = now;
  const DATE from = seenUpTo_ - kLookback;
  std::vector<EntryRow> rows;
  if (Outcome o = service_->Recent(from, now + kAhead, &rows); !o.ok()) {
    std::fprintf(stderr, "kxlogd: live tail: %s\n", o.message.c_str());
    return;
  }
  std::vector<EntryRow> fresh;
  for (EntryRow& r : rows) {
    if (recent_.insert({r.key.time, {r.key.logbook, r.key.id}}).second) fresh.push_back(std::move(r));
  }
  seenUpTo_ = now;
  // What lies before the next window can never be asked for again.
  recent_.erase(recent_.begin(), recent_.lower_bound({now - kLookback, {"", INT32_MIN}}));
  if (fresh.empty()) return;
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [id, sub] : subs_) {
    std::vector<EntryRow> mine;
    for (const EntryRow& r : fresh) {
      if (sub.filter.Matches(r)) mine.push_back(r);
    }
    if (!mine.empty()) sub.deliver(std::move(mine));
  }
}

}  // namespace kxlogd
