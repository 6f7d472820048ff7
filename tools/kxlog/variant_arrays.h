// What a client program needs to hand arrays to the server's batch form of
// Log: a VARIANT that clears itself (and the arrays it owns), and a filled
// one-dimensional SAFEARRAY.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kx/bstr.h"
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

// An array of BSTRs of the UTF-8 values.
inline SAFEARRAY* StringArray(const std::vector<std::string>& values) {
  return MakeArray<BSTR>(VT_BSTR, values.size(), [&](BSTR* out) {
    for (size_t i = 0; i < values.size(); ++i) out[i] = kx::BStr(values[i]).Detach();
  });
}

// The argument of the batch form of Log: a VARIANT holding an array of
// `elements` VARIANTs (6: categories, events, times, texts, param1, param2;
// 8 with the batch's user and machine), which owns what is put in it.
class BatchArgument {
 public:
  explicit BatchArgument(size_t elements) {
    SAFEARRAY* outer = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<uint32_t>(elements));
    if (!outer) throw std::bad_alloc();
    arg_.get()->vt = VT_ARRAY | VT_VARIANT;
    arg_.get()->parray = outer;
  }
  // Element i: an array of vt (taken over).
  void PutArray(int i, VARTYPE vt, SAFEARRAY* a) {
    VARIANT* el = Access();
    el[i].vt = VT_ARRAY | vt;
    el[i].parray = a;
    SafeArrayUnaccessData(arg_.get()->parray);
  }
  // Element i: a text.
  void PutText(int i, std::string_view text) {
    VARIANT* el = Access();
    el[i].vt = VT_BSTR;
    el[i].bstrVal = kx::BStr(text).Detach();
    SafeArrayUnaccessData(arg_.get()->parray);
  }
  VARIANT* get() { return arg_.get(); }

 private:
  VARIANT* Access() {
    VARIANT* el = nullptr;
    SafeArrayAccessData(arg_.get()->parray, reinterpret_cast<void**>(&el));
    return el;
  }
  OwnedVariant arg_;
};

}  // namespace kxlog
