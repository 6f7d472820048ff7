// Counts that decide whether the module may be unloaded (live objects,
// delivery threads and class-object locks), and the reference counting that
// every object of the module shares.
#pragma once

#include <atomic>

#include "kx/types.h"

namespace kxrt {

void ModuleObjectCreated();
void ModuleObjectDestroyed();
void ModuleLockServer(bool lock);
// True while no object, no delivery thread and no lock exist.
bool ModuleCanUnload();

// Base of every object of the module: one reference count and one entry in
// the module's object count for the object's life. The derived class
// overrides AddRef/Release once and forwards here.
class RefCounted {
 public:
  RefCounted(const RefCounted&) = delete;
  RefCounted& operator=(const RefCounted&) = delete;

 protected:
  RefCounted() { ModuleObjectCreated(); }
  virtual ~RefCounted() { ModuleObjectDestroyed(); }

  ULONG AddRefImpl() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  ULONG ReleaseImpl() {
    ULONG n = refs_.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace kxrt
