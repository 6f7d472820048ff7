// The four entry points of the runtime components' module.
#include "class_factory.h"
#include "kx/module_path.h"
#include "kx/registry.h"
#include "module_state.h"
#include "registration.h"

namespace {

// The static object lives inside this module, so its address makes kx::ModulePathOf resolve the
// file this code was loaded from rather than the host program.
std::string ThisModulePath() {
  static const int anchor = 0;
  return kx::ModulePathOf(&anchor);
}

}  // namespace

extern "C" {

KX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  // A null out-pointer is refused before anything is written through it.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // *ppv is already null when the class is unknown, so the caller gets no stale pointer with
  // CLASS_E_CLASSNOTAVAILABLE.
  IClassFactory* factory = kxrt::ClassFactoryFor(clsid);
  if (!factory) return CLASS_E_CLASSNOTAVAILABLE;
  return factory->QueryInterface(riid, ppv);
}

KX_EXPORT HRESULT DllCanUnloadNow() { return kxrt::ModuleCanUnload() ? S_OK : S_FALSE; }

KX_EXPORT HRESULT DllRegisterServer() {
  std::string path = ThisModulePath();
  // An empty path means the module could not locate itself, and registering would write an empty
  // InprocServer32 value.
  if (path.empty()) return E_UNEXPECTED;
  kx::reg::Registry registry;
  return kxrt::RegisterRuntime(registry, path).ok() ? S_OK : REGDB_E_WRITEREGDB;
}

KX_EXPORT HRESULT DllUnregisterServer() {
  kx::reg::Registry registry;
  return kxrt::UnregisterRuntime(registry).ok() ? S_OK : REGDB_E_WRITEREGDB;
}

}  // extern "C"
