/*
 * Serves the module's one static class object, which creates CKXEInterface objects without
 * aggregation and turns each AddRef, Release and LockServer call into a module lock change.
 */
#include "frame/class_factory.h"

#include "frame/module_state.h"
#include "frame/server_object.h"

namespace kxls {
namespace {

class ClassFactory final : public IClassFactory {
 public:
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  // The class object is static; references only keep the module loaded.
  ULONG AddRef() override {
    ModuleLockServer(true);
    return 2;
  }
  ULONG Release() override {
    ModuleLockServer(false);
    return 1;
  }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    CKXEInterface* object = nullptr;
    HRESULT hr = CKXEInterface::Create(&object);
    if (FAILED(hr)) return hr;
    // The creation reference is dropped after the query, so only the reference handed to the
    // caller remains.
    hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }

  HRESULT LockServer(BOOL lock) override {
    ModuleLockServer(lock != 0);
    return S_OK;
  }
};

ClassFactory g_factory;

}  // namespace

IClassFactory* LogServerClassFactory() { return &g_factory; }

}  // namespace kxls
