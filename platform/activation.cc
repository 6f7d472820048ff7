// Threads and activation: CoInitializeEx counting, ProgID lookup, and loading
// in-process modules named by the registry.
#include "kx/activation.h"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <string>

#include "kx/env.h"
#include "kx/guid.h"
#include "kx/oleauto.h"
#include "kx/registry.h"
#include "kx/utf.h"

namespace {

thread_local int t_init_count = 0;

// A loaded module. `calls` counts DllGetClassObject calls in progress: until
// one returns, the object it creates does not yet hold the module, and
// DllCanUnloadNow could answer S_OK while its code is still running.
struct Module {
  void* handle = nullptr;
  DllGetClassObjectFn get_class_object = nullptr;
  DllCanUnloadNowFn can_unload_now = nullptr;
  int calls = 0;
};

struct ModuleCache {
  std::mutex mu;
  std::map<std::string, Module> modules;  // by the path the registry names
};

// Never destroyed: objects of loaded modules may outlive static destruction.
ModuleCache& Cache() {
  static ModuleCache* cache = new ModuleCache;
  return *cache;
}

HRESULT ReadInprocServer(REFCLSID clsid, std::string* path) {
  kx::reg::Value value;
  kx::Status s = kx::reg::Registry().GetValue(
      kx::reg::Hive::kClassesRoot, "CLSID\\" + kx::GuidToString(clsid) + "\\InprocServer32", "",
      &value);
  if (s.IsNotFound()) return REGDB_E_CLASSNOTREG;
  if (!s.ok()) return REGDB_E_READREGDB;
  // Paths are taken as written; a REG_EXPAND_SZ is accepted but not expanded.
  if (!value.GetString(path)) return REGDB_E_READREGDB;
  return path->empty() ? REGDB_E_CLASSNOTREG : S_OK;
}

// Finds or loads the module and marks a call as running in it.
HRESULT EnterModule(const std::string& path, Module** out) {
  ModuleCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = cache.modules.find(path);
  if (it == cache.modules.end()) {
    kx::Env* env = kx::Env::Default();
    std::string error;
    void* handle = env->LoadLibrary(path, &error);
    if (!handle) return CO_E_DLLNOTFOUND;
    Module m;
    m.handle = handle;
    m.get_class_object =
        reinterpret_cast<DllGetClassObjectFn>(env->GetSymbol(handle, "DllGetClassObject"));
    m.can_unload_now =
        reinterpret_cast<DllCanUnloadNowFn>(env->GetSymbol(handle, "DllCanUnloadNow"));
    // Kept even without DllGetClassObject, so the next request fails without
    // loading again; CoFreeUnusedLibraries lets go of it.
    it = cache.modules.emplace(path, m).first;
  }
  if (!it->second.get_class_object) return CO_E_ERRORINDLL;
  it->second.calls++;
  *out = &it->second;
  return S_OK;
}

void LeaveModule(Module* m) {
  std::lock_guard<std::mutex> lock(Cache().mu);
  m->calls--;
}

}  // namespace

extern "C" {

HRESULT CoInitializeEx(void* /*reserved*/, DWORD /*coinit*/) {
  // No apartments: every threading model is accepted and only counted.
  return t_init_count++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  if (t_init_count > 0) t_init_count--;
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = CLSID{};
  if (!progId || !*progId) return E_INVALIDARG;
  std::string name = kx::Utf16ToUtf8(kx::AsView(progId));
  // A backslash would make the lookup walk into some other key.
  if (name.find('\\') != std::string::npos) return CO_E_CLASSSTRING;
  std::string text;
  kx::Status s =
      kx::reg::Registry().GetString(kx::reg::Hive::kClassesRoot, name + "\\CLSID", "", &text);
  if (s.IsNotFound() || s.IsInvalidArgument()) return CO_E_CLASSSTRING;
  if (!s.ok()) return REGDB_E_READREGDB;
  if (!kx::ParseGuid(text, clsid)) return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* /*serverInfo*/, REFIID riid,
                         void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  std::string path;
  HRESULT hr = ReadInprocServer(clsid, &path);
  if (FAILED(hr)) return hr;
  Module* module = nullptr;
  hr = EnterModule(path, &module);
  if (FAILED(hr)) return hr;
  // Called without the cache lock: a module may activate other classes.
  hr = module->get_class_object(clsid, riid, ppv);
  LeaveModule(module);
  return hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID riid,
                         void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory,
                                reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, riid, ppv);
  factory->Release();
  if (FAILED(hr)) *ppv = nullptr;
  return hr;
}

void CoFreeUnusedLibraries() {
  ModuleCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  for (auto it = cache.modules.begin(); it != cache.modules.end();) {
    Module& m = it->second;
    // A module without DllCanUnloadNow cannot say it is idle and stays, unless
    // it never could hand out an object at all.
    bool unload = m.calls == 0 && (m.get_class_object == nullptr ||
                                   (m.can_unload_now && m.can_unload_now() == S_OK));
    if (unload) {
      ::dlclose(m.handle);
      it = cache.modules.erase(it);
    } else {
      ++it;
    }
  }
}

}  // extern "C"

namespace kx {

HRESULT CreateInstanceByProgId(const char16_t* progId, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_ALL, riid, ppv);
}

}  // namespace kx
