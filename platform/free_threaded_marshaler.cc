// The free-threaded marshaler: an object that objects aggregate to say "my
// pointer is valid on every thread". With no apartments and no other
// processes there is nothing to marshal into, so it answers the questions
// about itself and refuses the stream operations.
#include <atomic>
#include <new>

#include "kx/oleauto.h"

namespace {

class FreeThreadedMarshaler final {
 public:
  explicit FreeThreadedMarshaler(IUnknown* outer)
      : inner_(this), marshal_(this), outer_(outer ? outer : &inner_) {}

  IUnknown* inner() { return &inner_; }

 private:
  // The non-delegating IUnknown that only the outer object holds; it owns
  // the lifetime of the whole object.
  struct Inner final : IUnknown {
    explicit Inner(FreeThreadedMarshaler* owner) : owner(owner) {}
    FreeThreadedMarshaler* self() { return owner; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      if (riid == IID_IUnknown) {
        *ppv = static_cast<IUnknown*>(this);
      } else if (riid == IID_IMarshal) {
        *ppv = static_cast<IMarshal*>(&self()->marshal_);
      } else {
        *ppv = nullptr;
        return E_NOINTERFACE;
      }
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override {
      ULONG n = --refs;
      if (n == 0) delete self();
      return n;
    }
    FreeThreadedMarshaler* const owner;
    std::atomic<ULONG> refs{1};
  };

  // IMarshal, whose IUnknown is the outer object's.
  struct Marshal final : IMarshal {
    explicit Marshal(FreeThreadedMarshaler* owner) : owner(owner) {}
    FreeThreadedMarshaler* self() { return owner; }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
      return self()->outer_->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return self()->outer_->AddRef(); }
    ULONG Release() override { return self()->outer_->Release(); }

    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID* pclsid) override {
      if (!pclsid) return E_POINTER;
      *pclsid = CLSID_InProcFreeMarshaler;
      return S_OK;
    }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD* psize) override {
      if (!psize) return E_POINTER;
      // What an in-process marshal packet holds: a header and the pointer.
      *psize = 16 + sizeof(void*);
      return S_OK;
    }
    // No stream implementation exists on this platform.
    HRESULT MarshalInterface(IStream*, REFIID, void*, DWORD, void*, DWORD) override {
      return E_NOTIMPL;
    }
    HRESULT UnmarshalInterface(IStream*, REFIID, void** ppv) override {
      if (ppv) *ppv = nullptr;
      return E_NOTIMPL;
    }
    HRESULT ReleaseMarshalData(IStream*) override { return E_NOTIMPL; }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

    FreeThreadedMarshaler* const owner;
  };

  Inner inner_;
  Marshal marshal_;
  IUnknown* outer_;
};

}  // namespace

extern "C" HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
  if (!marshaler) return E_POINTER;
  auto* ftm = new (std::nothrow) FreeThreadedMarshaler(outer);
  if (!ftm) {
    *marshaler = nullptr;
    return E_OUTOFMEMORY;
  }
  *marshaler = ftm->inner();
  return S_OK;
}
