/*
 * Connects the server to a kernel's item trace service and forwards writes of traced variables to
 * it. Initialise takes the service from the kernel, advises this object as its sink and reads the
 * traced-item list; each OnTracedItemsChanged rereads that list, and Trace uses it to pick which
 * writes to report, converting the value to a VARIANT first. End unadvises and drops the service.
 * One mutex guards all state, and calls into the service are made only after what they need is
 * copied out under it.
 */
#include "runtime/item_trace.h"

#include <new>
#include <utility>

#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"
#include "runtime/kernel_value.h"

namespace kxls {
namespace {

// The source's connection point for IKXItemTraceEvents, or null.
kx::ComPtr<IConnectionPoint> TraceEventsPoint(IKXItemTraceSource* source) {
  kx::ComPtr<IConnectionPointContainer> container;
  kx::ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(source->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) &&
      container) {
    container->FindConnectionPoint(IID_IKXItemTraceEvents, point.Put());
  }
  return point;
}

// The kernel value as an ordinary VARIANT: integers as VT_I4, strings as
// VT_BSTR, a referenced VARIANT as its copy. False for other types.
bool ToVariant(const KXVALUE& value, VARIANT* v) {
  VariantInit(v);
  switch (value.type) {
    case KXT_STRING8:
      v->vt = VT_BSTR;
      // A null string pointer becomes an empty BSTR rather than a null one.
      v->bstrVal = kx::BStr(std::string_view(value.str8 ? value.str8 : "")).Detach();
      return true;
    case KXT_STRING16:
      v->vt = VT_BSTR;
      v->bstrVal = SysAllocString(value.str16 ? value.str16 : u"");
      return true;
    case KXT_VARIANT_REF:
      // A null reference or a failed copy yields false, so the write is not traced.
      return value.pvar && SUCCEEDED(VariantCopy(v, value.pvar));
    default: {
      int32_t n;
      // Any type that KernelValueToInt rejects is not traced.
      if (!KernelValueToInt(value, &n)) return false;
      v->vt = VT_I4;
      v->lVal = n;
      return true;
    }
  }
}

}  // namespace

CItemTrace* CItemTrace::Create() { return new (std::nothrow) CItemTrace(); }

CItemTrace::~CItemTrace() {
  if (source_) source_->Release();
}

HRESULT CItemTrace::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IKXItemTraceEvents) {
    *ppv = static_cast<IKXItemTraceEvents*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG CItemTrace::AddRef() { return refs_.Add(); }

ULONG CItemTrace::Release() {
  ULONG n = refs_.Sub();
  if (n == 0) delete this;
  return n;
}

void CItemTrace::Initialise(IKXKernel* kernel, std::u16string_view componentName) {
  kx::ComPtr<IKXItemTraceSource> source;
  // With no kernel, or one without the service, source stays null and only the component name is
  // kept.
  if (kernel && FAILED(kernel->QueryInterface(IID_IKXItemTraceSource, source.PutVoid()))) {
    source.Reset();
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    component_ = std::u16string(componentName.substr(0, 256));
    if (!source) return;
    // source_ takes a reference of its own, released by End or the destructor.
    source_ = source.get();
    source_->AddRef();
  }
  // The service may call OnTracedItemsChanged from within Advise.
  DWORD cookie = 0;
  kx::ComPtr<IConnectionPoint> point = TraceEventsPoint(source.get());
  // The lock is released first because of that re-entry; a failed Advise leaves cookie 0, so End
  // skips Unadvise.
  if (point && FAILED(point->Advise(static_cast<IKXItemTraceEvents*>(this), &cookie))) {
    cookie = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    cookie_ = cookie;
  }
  // Reads the list even when Advise failed, so the traced items are known from the start.
  OnTracedItemsChanged();
}

HRESULT CItemTrace::OnTracedItemsChanged() {
  kx::ComPtr<IKXItemTraceSource> source;
  {
    std::lock_guard<std::mutex> lock(mu_);
    source = kx::ComPtr<IKXItemTraceSource>(source_);
  }
  if (!source) return S_FALSE;
  BSTR* names = nullptr;
  LONG* handles = nullptr;
  LONG count = 0;
  // Anything but S_OK, S_FALSE included, keeps the previous map.
  if (source->GetTracedItems(&names, &handles, &count) != S_OK) return S_FALSE;
  {
    std::map<LONG, std::u16string> items;
    for (LONG i = 0; i < count && names && handles; ++i) {
      items.emplace(handles[i], std::u16string(kx::AsView(names[i])));  // first name wins
    }
    std::lock_guard<std::mutex> lock(mu_);
    // The map is built outside the lock and swapped in, so the old items are destroyed after the
    // lock is released.
    items_.swap(items);
  }
  for (LONG i = 0; i < count && names; ++i) SysFreeString(names[i]);
  CoTaskMemFree(names);
  CoTaskMemFree(handles);
  return S_OK;
}

std::map<LONG, std::u16string> CItemTrace::TracedItems() {
  std::lock_guard<std::mutex> lock(mu_);
  return items_;
}

void CItemTrace::Trace(const char16_t* operation, LONG handle, const KXVALUE& value) {
  kx::ComPtr<IKXItemTraceSource> source;
  kx::BStr component;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Untraced handles return here after one map look-up, without converting the value.
    if (!source_ || items_.find(handle) == items_.end()) return;
    source = kx::ComPtr<IKXItemTraceSource>(source_);
    component = kx::BStr(std::u16string_view(component_));
  }
  VARIANT v;
  if (!ToVariant(value, &v)) return;
  kx::BStr op(kx::AsView(operation));
  source->TraceItem(component.get(), op.get(), handle, v, 0);
  VariantClear(&v);
}

void CItemTrace::End() {
  IKXItemTraceSource* source;
  DWORD cookie;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking and clearing source_ under the lock turns a second End into a no-op and sends later
    // Trace and OnTracedItemsChanged calls back early.
    source = std::exchange(source_, nullptr);
    cookie = std::exchange(cookie_, 0);
  }
  if (!source) return;
  if (cookie != 0) {
    if (kx::ComPtr<IConnectionPoint> point = TraceEventsPoint(source)) point->Unadvise(cookie);
  }
  source->Release();
}

}  // namespace kxls
