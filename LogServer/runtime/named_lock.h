// A re-entrant critical section with a name and a trace category. Callers
// pass their own name, which the lock writes into its trace lines when the
// process-wide TraceMask selects its category.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace kxls {

// Trace categories; 0 in operation, so no trace line is ever written unless a
// host sets it.
extern uint32_t TraceMask;
inline constexpr uint32_t kTraceFunctions = 0x100;

class NamedLock {
 public:
  NamedLock() = default;
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  // Name (at most 200 characters kept) and category of the lock.
  void SetName(const char* name, uint16_t category);

  void Lock(const char* caller);
  // Takes the lock only when nobody else holds it; true when taken.
  bool TryLock(const char* caller);
  void Unlock(const char* caller);
  // Whether the calling thread holds the lock (for asserts of what a
  // function REQUIRES).
  bool HeldByThisThread() const;

 private:
  void Held();  // the lock was just taken
  void Trace(const char* arrow, const char* op, const char* caller, const char* phase,
             int depth);

  std::recursive_mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the holding thread; none while free
  int holds_ = 0;                         // depth of the owner's holds; guarded by mutex_
  std::string name_;        // guarded by mutex_ once the server runs; set before use
  uint16_t category_ = 0;   // trace category bit
};

// Holds a NamedLock for a scope.
class NamedLockGuard {
 public:
  NamedLockGuard(NamedLock& lock, const char* caller) : lock_(lock), caller_(caller) {
    lock_.Lock(caller_);
  }
  ~NamedLockGuard() { lock_.Unlock(caller_); }
  NamedLockGuard(const NamedLockGuard&) = delete;
  NamedLockGuard& operator=(const NamedLockGuard&) = delete;

 private:
  NamedLock& lock_;
  const char* caller_;
};

// The process-wide lock that serialises every logbook operation.
NamedLock& LogbookLock();
inline constexpr uint16_t kLogbookLockCategory = 0x200;

}  // namespace kxls
