/*
 * Keeps two process-wide atomic counters, live objects and server locks, and allows unloading only
 * while both are at zero or below.
 */
#include "module_state.h"

namespace kxrt {
namespace {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

}  // namespace

void ModuleObjectCreated() { g_objects.fetch_add(1); }
void ModuleObjectDestroyed() { g_objects.fetch_sub(1); }
void ModuleLockServer(bool lock) { g_locks.fetch_add(lock ? 1 : -1); }
bool ModuleCanUnload() { return g_objects.load() == 0 && g_locks.load() <= 0; }

}  // namespace kxrt
