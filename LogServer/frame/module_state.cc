/*
 * Counts live objects and server locks in atomics and combines them with the module threads to
 * decide whether unloading is allowed.
 */
#include "frame/module_state.h"

#include <atomic>

#include "frame/module_threads.h"
#include "kx/module_path.h"

namespace kxls {
namespace {
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};
}  // namespace

void ModuleObjectCreated() { g_objects.fetch_add(1); }
void ModuleObjectDestroyed() { g_objects.fetch_sub(1); }
void ModuleLockServer(bool lock) {
  if (lock) {
    g_locks.fetch_add(1);
  } else {
    g_locks.fetch_sub(1);
  }
}
bool ModuleCanUnload() {
  // By short-circuit, finished threads are joined only when no object or lock remains.
  return g_objects.load() == 0 && g_locks.load() <= 0 && JoinFinishedModuleThreads() == 0;
}

std::string ModuleFilePath() {
  // Any address inside this shared object names it.
  return kx::ModulePathOf(reinterpret_cast<const void*>(&ModuleFilePath));
}

}  // namespace kxls
