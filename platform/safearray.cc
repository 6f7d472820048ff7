// SAFEARRAY in its classic layout. One block holds a 16-byte prefix, the
// header and the bounds; the elements live in a second block at pvData.
//
//   [prefix: 12 unused bytes, VARTYPE as uint32_t][SAFEARRAY ... rgsabound[cDims]]
//
// The prefix keeps the element type for SafeArrayGetVartype, announced by
// FADF_HAVEVARTYPE, at the place a client of the classic layout looks for it.
// rgsabound is kept in reverse: dimension 1 (the leftmost) is
// rgsabound[cDims - 1]. Elements are stored with dimension 1 varying fastest,
// and an index vector gives dimension 1 first (indices[k] is dimension k + 1).

#include <atomic>
#include <cstring>
#include <utility>

#include "kx/oleauto.h"
#include "vartype.h"

namespace {

constexpr uint16_t FADF_HAVEVARTYPE = 0x0080;
constexpr uint16_t FADF_BSTR = 0x0100;
constexpr uint16_t FADF_UNKNOWN = 0x0200;
constexpr uint16_t FADF_DISPATCH = 0x0400;
constexpr uint16_t FADF_VARIANT = 0x0800;

constexpr size_t kPrefix = 16;
// Elements beyond this total are refused, which also keeps every offset
// computed from the bounds inside ptrdiff_t.
constexpr uint64_t kMaxDataBytes = uint64_t{1} << 40;

size_t HeaderBytes(uint32_t dims) {
  return offsetof(SAFEARRAY, rgsabound) + size_t{dims} * sizeof(SAFEARRAYBOUND);
}

unsigned char* BlockOf(SAFEARRAY* psa) { return reinterpret_cast<unsigned char*>(psa) - kPrefix; }

void StoreVartype(SAFEARRAY* psa, VARTYPE vt) {
  const uint32_t v = vt;
  std::memcpy(reinterpret_cast<unsigned char*>(psa) - sizeof(v), &v, sizeof(v));
}

uint16_t FeaturesFor(VARTYPE vt) {
  switch (vt) {
    case VT_BSTR: return FADF_BSTR | FADF_HAVEVARTYPE;
    case VT_UNKNOWN: return FADF_UNKNOWN | FADF_HAVEVARTYPE;
    case VT_DISPATCH: return FADF_DISPATCH | FADF_HAVEVARTYPE;
    case VT_VARIANT: return FADF_VARIANT | FADF_HAVEVARTYPE;
    default: return FADF_HAVEVARTYPE;
  }
}

// Number of elements, or false when the bounds describe more than we accept
// or a last index that does not fit in 32 bits.
bool CountElements(const SAFEARRAY* psa, uint64_t* count) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < psa->cDims; ++i) {
    const SAFEARRAYBOUND& b = psa->rgsabound[i];
    // An empty dimension has no last index, so any lower bound will do.
    const int64_t ubound = int64_t{b.lLbound} + b.cElements - 1;
    if (b.cElements != 0 && ubound > INT32_MAX) return false;
    if (b.cElements != 0 && n > kMaxDataBytes / b.cElements) return false;
    n *= b.cElements;
  }
  if (psa->cbElements != 0 && n > kMaxDataBytes / psa->cbElements) return false;
  *count = n;
  return true;
}

// Allocates header and zeroed data. bounds come in the caller's order
// (dimension 1 first) or, with stored_order, as another array stores them.
SAFEARRAY* Allocate(uint32_t dims, const SAFEARRAYBOUND* bounds, bool stored_order,
                    uint32_t elem_size, uint16_t features, VARTYPE vt) {
  if (dims == 0 || dims > UINT16_MAX || elem_size == 0) return nullptr;
  auto* block = static_cast<unsigned char*>(CoTaskMemAlloc(kPrefix + HeaderBytes(dims)));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, kPrefix + HeaderBytes(dims));
  auto* psa = reinterpret_cast<SAFEARRAY*>(block + kPrefix);
  psa->cDims = static_cast<uint16_t>(dims);
  psa->fFeatures = features;
  psa->cbElements = elem_size;
  for (uint32_t i = 0; i < dims; ++i) {
    psa->rgsabound[stored_order ? i : dims - 1 - i] = bounds[i];
  }
  if (features & FADF_HAVEVARTYPE) StoreVartype(psa, vt);
  uint64_t count;
  if (!CountElements(psa, &count)) {
    CoTaskMemFree(block);
    return nullptr;
  }
  const size_t bytes = static_cast<size_t>(count * elem_size);
  psa->pvData = CoTaskMemAlloc(bytes);
  if (psa->pvData == nullptr) {
    CoTaskMemFree(block);
    return nullptr;
  }
  std::memset(psa->pvData, 0, bytes);
  return psa;
}

uint64_t ElementCount(const SAFEARRAY* psa) {
  uint64_t n = 1;
  for (uint32_t i = 0; i < psa->cDims; ++i) n *= psa->rgsabound[i].cElements;
  return n;
}

// Releases what the elements own and zeroes them.
void ClearElements(SAFEARRAY* psa) {
  if (psa->pvData == nullptr) return;
  const uint64_t n = ElementCount(psa);
  if (psa->fFeatures & FADF_BSTR) {
    auto* p = static_cast<BSTR*>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i) SysFreeString(p[i]);
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* p = static_cast<IUnknown**>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i) {
      if (p[i]) p[i]->Release();
    }
  } else if (psa->fFeatures & FADF_VARIANT) {
    auto* p = static_cast<VARIANT*>(psa->pvData);
    for (uint64_t i = 0; i < n; ++i) VariantClear(&p[i]);
  }
  std::memset(psa->pvData, 0, static_cast<size_t>(n * psa->cbElements));
}

// Copies one element from src to dst storage that holds nothing.
HRESULT CopyElement(uint16_t features, uint32_t size, const void* src, void* dst) {
  if (features & FADF_BSTR) {
    const BSTR s = *static_cast<const BSTR*>(src);
    BSTR copy = nullptr;
    if (s != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
      if (copy == nullptr) return E_OUTOFMEMORY;
    }
    *static_cast<BSTR*>(dst) = copy;
  } else if (features & (FADF_UNKNOWN | FADF_DISPATCH)) {
    IUnknown* p = *static_cast<IUnknown* const*>(src);
    if (p) p->AddRef();
    *static_cast<IUnknown**>(dst) = p;
  } else if (features & FADF_VARIANT) {
    auto* v = static_cast<VARIANT*>(dst);
    VariantInit(v);
    return VariantCopy(v, static_cast<const VARIANT*>(src));
  } else {
    std::memcpy(dst, src, size);
  }
  return S_OK;
}

// Address of the element at indices, or nullptr when one is out of range.
void* ElementAt(SAFEARRAY* psa, const int32_t* indices) {
  uint64_t offset = 0;
  uint64_t stride = 1;
  for (uint32_t k = 0; k < psa->cDims; ++k) {
    const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - 1 - k];
    const int64_t i = int64_t{indices[k]} - b.lLbound;
    if (i < 0 || i >= int64_t{b.cElements}) return nullptr;
    offset += static_cast<uint64_t>(i) * stride;
    stride *= b.cElements;
  }
  return static_cast<unsigned char*>(psa->pvData) + offset * psa->cbElements;
}

}  // namespace

extern "C" {

SAFEARRAY* SafeArrayCreate(VARTYPE vt, uint32_t dims, const SAFEARRAYBOUND* bounds) {
  if (bounds == nullptr || dims == 0 || dims > UINT16_MAX) return nullptr;
  const uint32_t size = kx::VartypeSize(vt);
  if (size == 0) return nullptr;
  return Allocate(dims, bounds, false, size, FeaturesFor(vt), vt);
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, int32_t lowerBound, uint32_t elements) {
  const SAFEARRAYBOUND bound = {elements, lowerBound};
  return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroy(SAFEARRAY* psa) {
  if (psa == nullptr) return S_OK;
  if (std::atomic_ref<uint32_t>(psa->cLocks).load() != 0) return DISP_E_ARRAYISLOCKED;
  ClearElements(psa);
  CoTaskMemFree(psa->pvData);
  CoTaskMemFree(BlockOf(psa));
  return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = nullptr;
  if (psa == nullptr) return S_OK;
  VARTYPE vt = VT_EMPTY;
  if (psa->fFeatures & FADF_HAVEVARTYPE) SafeArrayGetVartype(psa, &vt);
  const uint16_t kept = FADF_HAVEVARTYPE | FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH | FADF_VARIANT;
  SAFEARRAY* copy =
      Allocate(psa->cDims, psa->rgsabound, true, psa->cbElements, psa->fFeatures & kept, vt);
  if (copy == nullptr) return E_OUTOFMEMORY;
  const uint64_t n = ElementCount(psa);
  const auto* src = static_cast<const unsigned char*>(psa->pvData);
  auto* dst = static_cast<unsigned char*>(copy->pvData);
  for (uint64_t i = 0; i < n; ++i) {
    const HRESULT hr = CopyElement(copy->fFeatures, copy->cbElements, src + i * psa->cbElements,
                                   dst + i * copy->cbElements);
    if (FAILED(hr)) {
      SafeArrayDestroy(copy);
      return hr;
    }
  }
  *out = copy;
  return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<uint32_t> locks(psa->cLocks);
  uint32_t n = locks.load();
  do {
    if (n >= UINT16_MAX) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n + 1));
  return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* psa) {
  if (psa == nullptr) return E_INVALIDARG;
  std::atomic_ref<uint32_t> locks(psa->cLocks);
  uint32_t n = locks.load();
  do {
    if (n == 0) return E_UNEXPECTED;
  } while (!locks.compare_exchange_weak(n, n - 1));
  return S_OK;
}

HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** data) {
  if (psa == nullptr || data == nullptr) return E_INVALIDARG;
  const HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  *data = psa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* psa) { return SafeArrayUnlock(psa); }

uint32_t SafeArrayGetDim(SAFEARRAY* psa) { return psa ? psa->cDims : 0; }

uint32_t SafeArrayGetElemsize(SAFEARRAY* psa) { return psa ? psa->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
  if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  *bound = psa->rgsabound[psa->cDims - dim].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* psa, uint32_t dim, int32_t* bound) {
  if (psa == nullptr || bound == nullptr) return E_INVALIDARG;
  if (dim < 1 || dim > psa->cDims) return DISP_E_BADINDEX;
  const SAFEARRAYBOUND& b = psa->rgsabound[psa->cDims - dim];
  *bound = static_cast<int32_t>(int64_t{b.lLbound} + b.cElements - 1);
  return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* vt) {
  if (psa == nullptr || vt == nullptr) return E_INVALIDARG;
  if (psa->fFeatures & FADF_HAVEVARTYPE) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<unsigned char*>(psa) - sizeof(v), sizeof(v));
    *vt = static_cast<VARTYPE>(v);
  } else if (psa->fFeatures & FADF_BSTR) {
    *vt = VT_BSTR;
  } else if (psa->fFeatures & FADF_UNKNOWN) {
    *vt = VT_UNKNOWN;
  } else if (psa->fFeatures & FADF_DISPATCH) {
    *vt = VT_DISPATCH;
  } else if (psa->fFeatures & FADF_VARIANT) {
    *vt = VT_VARIANT;
  } else {
    return E_INVALIDARG;
  }
  return S_OK;
}

// out receives a copy the caller owns (a new BSTR, an added reference, a
// copied VARIANT); whatever out held before is overwritten, not released.
HRESULT SafeArrayGetElement(SAFEARRAY* psa, const int32_t* indices, void* out) {
  if (psa == nullptr || indices == nullptr || out == nullptr) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  if (void* elem = ElementAt(psa, indices)) {
    hr = CopyElement(psa->fFeatures, psa->cbElements, elem, out);
  } else {
    hr = DISP_E_BADINDEX;
  }
  SafeArrayUnlock(psa);
  return hr;
}

// As the platform does, a BSTR or interface element is passed as the pointer
// itself rather than a pointer to it; every other type by address.
HRESULT SafeArrayPutElement(SAFEARRAY* psa, const int32_t* indices, const void* value) {
  if (psa == nullptr || indices == nullptr) return E_INVALIDARG;
  const bool by_value = psa->fFeatures & (FADF_BSTR | FADF_UNKNOWN | FADF_DISPATCH);
  if (value == nullptr && !by_value) return E_INVALIDARG;
  HRESULT hr = SafeArrayLock(psa);
  if (FAILED(hr)) return hr;
  void* elem = ElementAt(psa, indices);
  if (elem == nullptr) {
    hr = DISP_E_BADINDEX;
  } else if (psa->fFeatures & FADF_BSTR) {
    const auto s = reinterpret_cast<BSTR>(const_cast<void*>(value));
    BSTR copy = nullptr;
    if (s != nullptr) {
      copy = SysAllocStringByteLen(reinterpret_cast<const char*>(s), SysStringByteLen(s));
      if (copy == nullptr) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr)) SysFreeString(std::exchange(*static_cast<BSTR*>(elem), copy));
  } else if (psa->fFeatures & (FADF_UNKNOWN | FADF_DISPATCH)) {
    auto* p = static_cast<IUnknown*>(const_cast<void*>(value));
    if (p) p->AddRef();
    if (IUnknown* old = std::exchange(*static_cast<IUnknown**>(elem), p)) old->Release();
  } else if (psa->fFeatures & FADF_VARIANT) {
    hr = VariantCopy(static_cast<VARIANT*>(elem), static_cast<const VARIANT*>(value));
  } else {
    std::memcpy(elem, value, psa->cbElements);
  }
  SafeArrayUnlock(psa);
  return hr;
}

}  // extern "C"
