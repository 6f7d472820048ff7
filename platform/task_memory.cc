// Task memory: the allocator whose blocks may change hands across an
// interface. Plain malloc underneath, so BSTRs and arrays built here can be
// released with CoTaskMemFree and the other way round.

#include <cstdlib>

#include "kx/oleauto.h"

extern "C" {

// A zero-byte request still yields a distinct block, as callers compare and
// free the pointer like any other.
void* CoTaskMemAlloc(size_t size) { return std::malloc(size ? size : 1); }

// A zero size frees the block and gives null, as callers that shrink a
// buffer to nothing expect; only a null block is allocated afresh.
void* CoTaskMemRealloc(void* p, size_t size) {
  if (p == nullptr) return CoTaskMemAlloc(size);
  if (size == 0) {
    std::free(p);
    return nullptr;
  }
  return std::realloc(p, size);
}

void CoTaskMemFree(void* p) { std::free(p); }

}  // extern "C"
