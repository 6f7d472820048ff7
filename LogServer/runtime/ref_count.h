// The thread-safe reference count shared by every object of the module.
#pragma once

#include <atomic>

#include "kx/types.h"

namespace kxls {

class RefCount {
 public:
  explicit RefCount(ULONG initial = 1) : n_(initial) {}
  ULONG Add() { return n_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Returns the count after the release; 0 means the owner deletes itself.
  ULONG Sub() { return n_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<ULONG> n_;
};

}  // namespace kxls
