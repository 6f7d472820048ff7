// What a client program needs to hand arrays to the server's batch form of
// Log: a VARIANT that clears itself (and the arrays it owns), and a filled
// one-dimensional SAFEARRAY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include "kx/oleauto.h"

namespace kxlog {

// One VARIANT, cleared (with whatever arrays it owns) at the end of scope.
class OwnedVariant {
 public:
  OwnedVariant() { VariantInit(&v_); }
  ~OwnedVariant() { VariantClear(&v_); }
  OwnedVariant(const OwnedVariant&) = delete;
  OwnedVariant& operator=(const OwnedVariant&) = delete;
  VARIANT* get() { return &v_; }

 private:
  VARIANT v_;
};

// A one-dimensional array of n elements of vt, filled by fill(data).
template <typename T, typename Fill>
SAFEARRAY* MakeArray(VARTYPE vt, size_t n, Fill fill) {
  SAFEARRAY* a = SafeArrayCreateVector(vt, 0, static_cast<uint32_t>(n));
  if (!a) throw std::bad_alloc();
  void* data = nullptr;
  SafeArrayAccessData(a, &data);
  fill(static_cast<T*>(data));
  SafeArrayUnaccessData(a);
  return a;
}

}  // namespace kxlog
