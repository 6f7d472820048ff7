// The four entry points of the log server module.
#include "frame/class_factory.h"
#include "frame/module_state.h"
#include "frame/registration.h"
#include "kestrix/logserver.h"

extern "C" {

KX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (clsid != CLSID_KXNETLogServer) return CLASS_E_CLASSNOTAVAILABLE;
  return kxls::LogServerClassFactory()->QueryInterface(riid, ppv);
}

KX_EXPORT HRESULT DllCanUnloadNow() { return kxls::ModuleCanUnload() ? S_OK : S_FALSE; }

KX_EXPORT HRESULT DllRegisterServer() {
  kx::Status s = kxls::RegisterLogServer(kxls::ModuleFilePath());
  return s.ok() ? S_OK : REGDB_E_WRITEREGDB;
}

KX_EXPORT HRESULT DllUnregisterServer() {
  // Whatever could not be removed, unregistering reports success.
  kxls::UnregisterLogServer(kxls::ModuleFilePath());
  return S_OK;
}

}  // extern "C"
