// An in-process kernel for the runtime tests: it records every PutValue,
// serves a scripted list of traced items, records TraceItem calls and keeps
// the item trace sinks advised at it. Writes can be held back to keep them
// queued. Variables added by the test are served by RegisterVariable (by
// name) and GetValue; PutValue does not change them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "kx/utf.h"

namespace kxtest {

// One recorded PutValue call; the referenced fields are filled only for type 12 with a non-null
// VARIANT pointer, otherwise they stay 0, VT_EMPTY and empty.
struct KernelWrite {
  LONG handle;
  uint32_t type;
  uint64_t bits;        // the value's 8 data bytes as passed
  std::u16string text;  // the BSTR passed with the value
  int32_t referenced;   // type 12: the referenced VARIANT's lVal
  VARTYPE referencedVt;          // type 12: its type
  std::u16string referencedText;  // type 12: its text, when a VT_BSTR
};

// One recorded TraceItem call: a VT_BSTR value fills text, any other value is converted to VT_I4
// into lVal, which stays 0 when the conversion fails.
struct TraceCall {
  std::u16string component;
  std::u16string operation;
  LONG handle;
  VARTYPE vt;
  int32_t lVal;         // the value as VT_I4
  std::u16string text;  // VT_BSTR
};

class FakeKernel final : public IKXKernel,
                         public IKXItemTraceSource,
                         public IConnectionPointContainer {
 public:
  // offerTrace: whether the kernel answers IKXItemTraceSource.
  static kx::ComPtr<FakeKernel> Create(bool offerTrace) {
    // The object starts with refs_ at 1, and Attach adopts that reference, so the returned pointer
    // holds the only one.
    return kx::ComPtr<FakeKernel>::Attach(new FakeKernel(offerTrace));
  }

  // --- script
  void SetTracedItems(std::vector<std::pair<LONG, std::u16string>> items,
                      HRESULT result = S_OK) {
    std::lock_guard<std::mutex> lock(mu_);
    items_ = std::move(items);
    // A result other than S_OK makes GetTracedItems fail with it and allocate nothing, though the
    // call is still counted.
    itemsResult_ = result;
  }
  void SetPutResult(HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    putResult_ = hr;
  }
  // While held, PutValue waits.
  void HoldWrites(bool hold) {
    std::lock_guard<std::mutex> lock(mu_);
    hold_ = hold;
    // Waiting PutValue calls are woken so that clearing the hold lets them record their writes.
    changed_.notify_all();
  }
  // Calls the advised item trace sink, as the service does when its list changes.
  HRESULT FireTracedItemsChanged() {
    kx::ComPtr<IKXItemTraceEvents> sink;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The sink is taken under the lock and called after the lock is released, so a sink that
      // calls back into the kernel (for example GetTracedItems) does not block on mu_.
      sink = kx::ComPtr<IKXItemTraceEvents>(sink_);
    }
    // With no advised sink, the call fails with E_FAIL.
    return sink ? sink->OnTracedItemsChanged() : E_FAIL;
  }

  // Adds a variable (handles count from 1) with a value for GetValue: the
  // KXVALUE as returned, text in the BSTR (types 265/266); for type 12 the
  // VARIANT is copied and GetValue points at the copy.
  LONG AddVariable(std::u16string name, KXVALUE value, std::u16string text = u"") {
    std::lock_guard<std::mutex> lock(mu_);
    // The deque keeps existing elements in place on push_back, so the pointers GetValue hands out
    // into earlier variables stay valid.
    variables_.push_back(Variable{std::move(name), value, std::move(text), {}, S_OK});
    Variable& v = variables_.back();
    VariantInit(&v.variant);
    if (value.type == KXT_VARIANT_REF && value.pvar) VariantCopy(&v.variant, value.pvar);
    // Handle h is variables_[h - 1]: the first added variable is handle 1, the second handle 2.
    return static_cast<LONG>(variables_.size());
  }
  // GetValue of handle fails with hr.
  void FailValueReads(LONG handle, HRESULT hr) {
    std::lock_guard<std::mutex> lock(mu_);
    // at throws for a handle that was never added.
    variables_.at(static_cast<size_t>(handle - 1)).readResult = hr;
  }

  // --- observations
  // The notify argument of every RegisterVariable call, in order.
  std::vector<LONG> RegistrationNotifies() {
    std::lock_guard<std::mutex> lock(mu_);
    return notifies_;
  }
  std::vector<KernelWrite> Writes() {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  std::vector<TraceCall> Traces() {
    std::lock_guard<std::mutex> lock(mu_);
    return traces_;
  }
  int TracedItemsCalls() {
    std::lock_guard<std::mutex> lock(mu_);
    return itemsCalls_;
  }
  bool SinkAdvised() {
    std::lock_guard<std::mutex> lock(mu_);
    return sink_ != nullptr;
  }
  ULONG Refs() {
    std::lock_guard<std::mutex> lock(mu_);
    return refs_;
  }
  // Waits (at most a generous while, so that a fault fails instead of
  // hanging) until n writes arrived / the count of references is n.
  bool WaitForWrites(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked again after each notify from PutValue or Release; false means 60
    // seconds passed first.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return writes_.size() >= n; });
  }
  bool WaitForRefs(ULONG n) {
    std::unique_lock<std::mutex> lock(mu_);
    // The count must equal n exactly.
    return changed_.wait_for(lock, std::chrono::seconds(60), [&] { return refs_ == n; });
  }

  // --- IUnknown
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    // IUnknown and IKXKernel return the same pointer, so the object has one identity; the trace
    // interfaces are answered only when offerTrace was set.
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IKXKernel) {
      *ppv = static_cast<IKXKernel*>(this);
    } else if (riid == IID_IKXItemTraceSource && offerTrace_) {
      *ppv = static_cast<IKXItemTraceSource*>(this);
    } else if (riid == IID_IConnectionPointContainer && offerTrace_) {
      *ppv = static_cast<IConnectionPointContainer*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG AddRef() override {
    std::lock_guard<std::mutex> lock(mu_);
    return ++refs_;
  }
  ULONG Release() override {
    ULONG n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      n = --refs_;
      // Every decrement is notified while mu_ still exists, so WaitForRefs sees each new count.
      changed_.notify_all();
    }
    // Deleting happens outside the lock because the mutex is a member that delete destroys.
    if (n == 0) delete this;
    return n;
  }

  // --- IKXKernel
  HRESULT PutValue(LONG handle, KXVALUE value, BSTR text) override {
    // The value, its text and the referenced VARIANT are read before any waiting, while the caller
    // is still inside the call and they are still valid.
    KernelWrite w{handle, value.type, value.u64, std::u16string(kx::AsView(text)), 0, VT_EMPTY, {}};
    if (value.type == KXT_VARIANT_REF && value.pvar) {
      w.referenced = value.pvar->lVal;
      w.referencedVt = value.pvar->vt;
      if (value.pvar->vt == VT_BSTR) w.referencedText = kx::AsView(value.pvar->bstrVal);
    }
    std::unique_lock<std::mutex> lock(mu_);
    // While hold_ is set the call blocks; writes released together are recorded in the order they
    // acquire the lock.
    changed_.wait(lock, [&] { return !hold_; });
    writes_.push_back(std::move(w));
    changed_.notify_all();
    // The write is recorded even when putResult_ is a failure.
    return putResult_;
  }
  HRESULT EnumVariables(BSTR**, LONG**, LONG*) override { return E_NOTIMPL; }
  HRESULT CreateVariable(BSTR, LONG) override { return E_NOTIMPL; }
  HRESULT GetVariableInfo(LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetValue(LONG handle, KXVALUE* value, BSTR* text) override {
    std::lock_guard<std::mutex> lock(mu_);
    *text = nullptr;
    // Handles outside 1..size give E_INVALIDARG; a failure set by FailValueReads is returned
    // before value is touched.
    if (handle < 1 || static_cast<size_t>(handle) > variables_.size()) return E_INVALIDARG;
    Variable& v = variables_[static_cast<size_t>(handle - 1)];
    if (FAILED(v.readResult)) return v.readResult;
    *value = v.value;
    // The pointer goes to the kernel's own copy, which stays valid until the kernel is destroyed;
    // the caller must not clear it.
    if (v.value.type == KXT_VARIANT_REF) value->pvar = &v.variant;
    // For the two string types the data bytes are zeroed and the text comes in a new BSTR owned by
    // the caller.
    if (v.value.type == KXT_STRING8 || v.value.type == KXT_STRING16) {
      value->u64 = 0;
      *text = SysAllocString(v.text.c_str());
    }
    return S_OK;
  }
  HRESULT RegisterVariable(ULONG, BSTR name, LONG notify, LONG, LONG* handle, LONG* o1, LONG* o2,
                           LONG* o3, LONG, LONG) override {
    std::lock_guard<std::mutex> lock(mu_);
    // The notify argument is recorded even when no variable matches.
    notifies_.push_back(notify);
    *handle = -1;
    *o1 = *o2 = *o3 = 0;
    // A linear search by name, so with duplicate names the first added wins; o1 receives the
    // variable's type.
    for (size_t i = 0; i < variables_.size(); ++i) {
      if (variables_[i].name == kx::AsView(name)) {
        *handle = static_cast<LONG>(i + 1);
        *o1 = static_cast<LONG>(variables_[i].value.type);
        return S_OK;
      }
    }
    // An unknown name leaves handle at -1 and the other outputs at 0.
    return S_FALSE;
  }
  HRESULT FindVariable(BSTR, LONG*) override { return E_NOTIMPL; }
  HRESULT UnregisterVariable(ULONG, LONG) override { return E_NOTIMPL; }
  HRESULT GetClientCount(LONG*) override { return E_NOTIMPL; }
  HRESULT SetItemTraced(LONG, VARIANT_BOOL) override { return E_NOTIMPL; }
  HRESULT ConnectSink(ULONG) override { return E_NOTIMPL; }
  HRESULT DisconnectSink(ULONG) override { return E_NOTIMPL; }

  // --- IKXItemTraceSource
  HRESULT GetTracedItems(BSTR** names, LONG** handles, LONG* count) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++itemsCalls_;
    if (itemsResult_ != S_OK) return itemsResult_;
    const size_t n = items_.size();
    *names = static_cast<BSTR*>(CoTaskMemAlloc(n * sizeof(BSTR) + 1));
    *handles = static_cast<LONG*>(CoTaskMemAlloc(n * sizeof(LONG) + 1));
    for (size_t i = 0; i < n; ++i) {
      (*handles)[i] = items_[i].first;
      (*names)[i] = SysAllocString(items_[i].second.c_str());
    }
    *count = static_cast<LONG>(n);
    return S_OK;
  }
  HRESULT TraceItem(BSTR component, BSTR operation, LONG handle, VARIANT value,
                    LONG) override {
    TraceCall t{std::u16string(kx::AsView(component)), std::u16string(kx::AsView(operation)),
                handle, value.vt, 0, u""};
    if (value.vt == VT_BSTR) {
      t.text = kx::AsView(value.bstrVal);
    } else {
      VARIANT i4;
      VariantInit(&i4);
      if (SUCCEEDED(VariantChangeType(&i4, &value, 0, VT_I4))) t.lVal = i4.lVal;
    }
    std::lock_guard<std::mutex> lock(mu_);
    traces_.push_back(std::move(t));
    return S_OK;
  }

  // --- IConnectionPointContainer: one point, for IKXItemTraceEvents
  HRESULT EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
  HRESULT FindConnectionPoint(REFIID riid, IConnectionPoint** ppcp) override {
    if (!ppcp) return E_POINTER;
    *ppcp = nullptr;
    // Only IKXItemTraceEvents has a point; handing out point_ adds a reference to the kernel,
    // because the point's AddRef forwards to its owner.
    if (riid != IID_IKXItemTraceEvents) return CONNECT_E_NOCONNECTION;
    point_.AddRef();
    *ppcp = &point_;
    return S_OK;
  }

 private:
  // The embedded connection point shares the kernel's reference count, so holding it keeps the
  // kernel alive. It takes one sink at a time, always with cookie 77.
  class Point final : public IConnectionPoint {
   public:
    explicit Point(FakeKernel* owner) : owner_(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      if (riid != IID_IUnknown && riid != IID_IConnectionPoint) return E_NOINTERFACE;
      AddRef();
      *ppv = static_cast<IConnectionPoint*>(this);
      return S_OK;
    }
    ULONG AddRef() override { return owner_->AddRef(); }
    ULONG Release() override { return owner_->Release(); }
    HRESULT GetConnectionInterface(IID* piid) override {
      *piid = IID_IKXItemTraceEvents;
      return S_OK;
    }
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** ppcpc) override {
      return owner_->QueryInterface(IID_IConnectionPointContainer,
                                    reinterpret_cast<void**>(ppcpc));
    }
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override {
      IKXItemTraceEvents* events = nullptr;
      // The reference this QueryInterface adds is the one sink_ keeps after a successful Advise.
      if (FAILED(sink->QueryInterface(IID_IKXItemTraceEvents, reinterpret_cast<void**>(&events)))) {
        return CONNECT_E_CANNOTCONNECT;
      }
      std::lock_guard<std::mutex> lock(owner_->mu_);
      if (owner_->sink_) {
        events->Release();
        // A second Advise while a sink is held is refused, and its reference is dropped.
        return CONNECT_E_ADVISELIMIT;
      }
      owner_->sink_ = events;
      *cookie = 77;
      return S_OK;
    }
    HRESULT Unadvise(DWORD cookie) override {
      IKXItemTraceEvents* events;
      {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        if (cookie != 77 || !owner_->sink_) return CONNECT_E_NOCONNECTION;
        // The sink is released after mu_ is unlocked, so a release that calls back into the kernel
        // cannot block on the mutex.
        events = std::exchange(owner_->sink_, nullptr);
      }
      events->Release();
      return S_OK;
    }
    HRESULT EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

   private:
    FakeKernel* owner_;
  };

  struct Variable {
    std::u16string name;
    KXVALUE value;
    std::u16string text;
    VARIANT variant;
    // Stays S_OK unless FailValueReads sets a failure for this variable.
    HRESULT readResult;
  };

  explicit FakeKernel(bool offerTrace) : offerTrace_(offerTrace), point_(this) {}
  ~FakeKernel() {
    // A sink still advised is released, and the stored VARIANT copies are cleared, which frees any
    // BSTR they hold.
    if (sink_) sink_->Release();
    for (Variable& v : variables_) VariantClear(&v.variant);
  }

  const bool offerTrace_;
  Point point_;
  std::mutex mu_;
  std::condition_variable changed_;
  // The first reference is the one Create hands to its caller.
  ULONG refs_ = 1;
  bool hold_ = false;
  HRESULT putResult_ = S_OK;
  HRESULT itemsResult_ = S_OK;
  int itemsCalls_ = 0;
  std::vector<std::pair<LONG, std::u16string>> items_;
  std::vector<KernelWrite> writes_;
  std::vector<TraceCall> traces_;
  std::deque<Variable> variables_;  // stable addresses: GetValue points into it
  std::vector<LONG> notifies_;
  IKXItemTraceEvents* sink_ = nullptr;  // owning; the one advised sink
};

}  // namespace kxtest
