#include "frame/event_delivery.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace kxls {
namespace {
std::atomic<int32_t> g_activeFirings{0};
std::atomic<bool> g_stopRequested{false};
}  // namespace

void ResetFirings() {
  g_stopRequested.store(false);
  g_activeFirings.store(0);
}

void WaitForFirings(uint32_t ms) {
  g_stopRequested.store(true);
  for (uint32_t waits = 0; g_activeFirings.load() > 0 && waits < ms / 10; ++waits) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool FiringStopRequested() { return g_stopRequested.load(); }
int32_t ActiveFirings() { return g_activeFirings.load(); }

}  // namespace kxls
