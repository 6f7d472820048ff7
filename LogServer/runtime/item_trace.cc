#include "runtime/item_trace.h"

#include <new>

#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"

namespace kxls {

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
  component_ = std::u16string(componentName.substr(0, 256));
  if (!kernel) return;
  if (FAILED(kernel->QueryInterface(IID_IKXItemTraceSource, reinterpret_cast<void**>(&source_)))) {
    source_ = nullptr;
    return;
  }
  kx::ComPtr<IConnectionPointContainer> container;
  kx::ComPtr<IConnectionPoint> point;
  if (SUCCEEDED(source_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) &&
      SUCCEEDED(container->FindConnectionPoint(IID_IKXItemTraceEvents, point.Put()))) {
    if (FAILED(point->Advise(static_cast<IKXItemTraceEvents*>(this), &cookie_))) cookie_ = 0;
  }
  OnTracedItemsChanged();
}

HRESULT CItemTrace::OnTracedItemsChanged() {
  if (!source_) return S_FALSE;
  BSTR* names = nullptr;
  LONG* handles = nullptr;
  LONG count = 0;
  if (source_->GetTracedItems(&names, &handles, &count) != S_OK) return S_FALSE;
  {
    std::lock_guard<std::mutex> lock(mu_);
    items_.clear();
    for (LONG i = 0; i < count && names && handles; ++i) {
      items_.emplace(handles[i], std::u16string(kx::AsView(names[i])));  // first name wins
    }
  }
  for (LONG i = 0; i < count && names; ++i) SysFreeString(names[i]);
  CoTaskMemFree(names);
  CoTaskMemFree(handles);
  return S_OK;
}

void CItemTrace::Trace(const char16_t* operation, LONG handle, const KXVALUE& value) {
  if (!source_) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (items_.find(handle) == items_.end()) return;
  }
  VARIANT v;
  VariantInit(&v);
  switch (value.type) {
    case KXT_INT8:
    case KXT_INT8_B:
      v.vt = VT_I4;
      v.lVal = static_cast<int8_t>(value.u8);
      break;
    case KXT_INT16:
      v.vt = VT_I4;
      v.lVal = value.i16;
      break;
    case KXT_INT32:
    case KXT_INT32_B:
    case KXT_INT32_C:
      v.vt = VT_I4;
      v.lVal = value.i32;
      break;
    case KXT_UINT16:
    case KXT_UINT16_B:
      v.vt = VT_I4;
      v.lVal = value.u16;
      break;
    case KXT_UINT8:
      v.vt = VT_I4;
      v.lVal = value.u8;
      break;
    case KXT_STRING8:
      v.vt = VT_BSTR;
      v.bstrVal = kx::BStr(std::string_view(value.str8 ? value.str8 : "")).Detach();
      break;
    case KXT_STRING16:
      v.vt = VT_BSTR;
      v.bstrVal = SysAllocString(value.str16 ? value.str16 : u"");
      break;
    case KXT_VARIANT_REF:
      if (!value.pvar || FAILED(VariantCopy(&v, value.pvar))) return;
      break;
    default:
      return;  // not convertible: nothing to trace
  }
  kx::BStr component(component_);
  kx::BStr op(kx::AsView(operation));
  source_->TraceItem(component.get(), op.get(), handle, v, 0);
  VariantClear(&v);
}

void CItemTrace::End() {
  if (source_ && cookie_ != 0) {
    kx::ComPtr<IConnectionPointContainer> container;
    kx::ComPtr<IConnectionPoint> point;
    if (SUCCEEDED(source_->QueryInterface(IID_IConnectionPointContainer, container.PutVoid())) &&
        SUCCEEDED(container->FindConnectionPoint(IID_IKXItemTraceEvents, point.Put()))) {
      point->Unadvise(cookie_);
    }
    cookie_ = 0;
  }
  if (source_) {
    source_->Release();
    source_ = nullptr;
  }
}

}  // namespace kxls
