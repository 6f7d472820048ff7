// The Env's monotonic clock as std::chrono's steady clock: the time points
// of intervals that tests move by installing an Env instead of sleeping.
#pragma once

#include <chrono>

#include "kx/env.h"

namespace kx {

inline std::chrono::steady_clock::time_point SteadyNow() {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(Env::Default()->MonotonicNanos())));
}

}  // namespace kx
