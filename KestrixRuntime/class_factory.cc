#include "class_factory.h"

#include "config_access.h"
#include "controller.h"
#include "kestrix/runtime.h"
#include "kx/com_ptr.h"
#include "module_state.h"
#include "running_objects.h"
#include "runtime_start.h"

namespace kxrt {
namespace {

using Creator = HRESULT (*)(IUnknown** out);

HRESULT CreateController(IUnknown** out) {
  EnsureRuntimeStarted();
  *out = NewController();
  return S_OK;
}

// A configuration access component is an object of its own per creation and
// does not start the runtime: it reads the database it is given.
HRESULT CreateConfigAccess(IUnknown** out) {
  *out = static_cast<IKXConfigAccess*>(ConfigAccess::Create());
  return S_OK;
}

// The kernel, text server and user server exist once per process: creating
// one gives the published object.
template <const CLSID* kClsid>
HRESULT CreatePublished(IUnknown** out) {
  EnsureRuntimeStarted();
  HRESULT hr = GetRunningObject(*kClsid, out);
  return hr == S_OK ? S_OK : E_UNEXPECTED;
}

class ClassFactory final : public IClassFactory {
 public:
  explicit constexpr ClassFactory(Creator create) : create_(create) {}

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
    *ppv = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  // Static objects: their life is the module's.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }

  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    IUnknown* raw = nullptr;
    HRESULT hr = create_(&raw);
    if (FAILED(hr)) return hr;
    kx::ComPtr<IUnknown> object = kx::ComPtr<IUnknown>::Attach(raw);
    return object->QueryInterface(riid, ppv);
  }
  HRESULT LockServer(BOOL lock) override {
    ModuleLockServer(lock != 0);
    return S_OK;
  }

 private:
  Creator create_;
};

ClassFactory g_controller(CreateController);
ClassFactory g_kernel(CreatePublished<&CLSID_KXKernel>);
ClassFactory g_textServer(CreatePublished<&CLSID_KXTextServer>);
ClassFactory g_userServer(CreatePublished<&CLSID_KXUserServer>);
ClassFactory g_configAccess(CreateConfigAccess);

}  // namespace

IClassFactory* ClassFactoryFor(const CLSID& clsid) {
  if (clsid == CLSID_KXController) return &g_controller;
  if (clsid == CLSID_KXKernel) return &g_kernel;
  if (clsid == CLSID_KXTextServer) return &g_textServer;
  if (clsid == CLSID_KXUserServer) return &g_userServer;
  if (clsid == CLSID_KXConfigAccess) return &g_configAccess;
  return nullptr;
}

}  // namespace kxrt
