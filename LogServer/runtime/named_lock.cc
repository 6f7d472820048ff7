#include "runtime/named_lock.h"

#include <pthread.h>

#include <atomic>

#include "runtime/reporting.h"

namespace kxls {

uint32_t TraceMask = 0;

namespace {
// Nesting depth of traced locks across the process; only used for indenting.
std::atomic<int> g_depth{0};

std::string Indent(int depth) {
  // One tab per level for 0 to 9, ten for deeper levels; a depth that has gone
  // negative is treated as 0.
  if (depth < 0) depth = 0;
  if (depth > 10) depth = 10;
  return std::string(static_cast<size_t>(depth), '\t');
}
}  // namespace

void NamedLock::SetName(const char* name, uint16_t category) {
  name_ = std::string(name).substr(0, 200);
  category_ = category;
}

void NamedLock::Trace(const char* arrow, const char* op, const char* caller, const char* phase,
                      int depth) {
  // "--> v  <indent>Logbook.Lock (caller, thread) in", "^" for Unlock.
  const char* mark = op[0] == 'L' ? "v" : "^";
  ReportTrace("--%s %s  %s%s.%s (%s, %lu) %s", arrow, mark, Indent(depth).c_str(),
              name_.c_str(), op, caller, static_cast<unsigned long>(pthread_self()), phase);
}

void NamedLock::Held() {
  if (holds_++ == 0) owner_.store(std::this_thread::get_id());
}

bool NamedLock::HeldByThisThread() const { return owner_.load() == std::this_thread::get_id(); }

void NamedLock::Lock(const char* caller) {
  const bool traced = (TraceMask & category_) != 0;
  if (traced) Trace(">", "Lock", caller, "in", g_depth.load());
  mutex_.lock();
  Held();
  if (traced) {
    Trace("<", "Lock", caller, "out", g_depth.load());
    g_depth.fetch_add(1);
  }
}

bool NamedLock::TryLock(const char* caller) {
  if (!mutex_.try_lock()) return false;
  Held();
  if ((TraceMask & category_) != 0) {
    Trace("<", "Lock", caller, "out", g_depth.load());
    g_depth.fetch_add(1);
  }
  return true;
}

void NamedLock::Unlock(const char* caller) {
  if (--holds_ == 0) owner_.store(std::thread::id());
  const bool traced = (TraceMask & category_) != 0;
  if (traced) {
    int depth = g_depth.fetch_sub(1) - 1;
    Trace(">", "Unlock", caller, "in", depth);
    mutex_.unlock();
    Trace("<", "Unlock", caller, "out", depth);
    return;
  }
  mutex_.unlock();
}

NamedLock& LogbookLock() {
  static NamedLock lock;
  return lock;
}

}  // namespace kxls
