// A minimal in-process module: one class, ITestAdder, and the four entry
// points. DllRegisterServer writes the module's own path into the registry
// the way an installer would.
#include <atomic>
#include <new>
#include <string>

#include "kx/module_path.h"
#include "kx/registry.h"
#include "test_module.h"

namespace {

// Live objects (class factories included) and LockServer locks: the module
// may be unloaded only when both are zero.
std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

// Counts itself in g_objects from construction to destruction, so DllCanUnloadNow answers S_FALSE
// while any Adder lives.
class Adder final : public ITestAdder {
 public:
  Adder() { g_objects++; }
  ~Adder() { g_objects--; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    // ITestAdder derives from IUnknown, so one pointer answers both IIDs.
    if (riid == IID_IUnknown || riid == IID_ITestAdder) {
      *ppv = static_cast<ITestAdder*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    // Clearing *ppv on failure keeps the caller from holding a stale pointer.
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    // Returns the local n, because refs_ is gone once the object is deleted.
    if (n == 0) delete this;
    return n;
  }
  HRESULT Add(int32_t a, int32_t b, int32_t* result) override {
    if (!result) return E_POINTER;
    *result = a + b;
    return S_OK;
  }

 private:
  // Starts at 1 for the creator's reference, which CreateInstance or DllGetClassObject drops after
  // QueryInterface.
  std::atomic<ULONG> refs_{1};
};

class Factory final : public IClassFactory {
 public:
  Factory() { g_objects++; }
  ~Factory() { g_objects--; }

  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++refs_; }
  ULONG Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    // A non-null outer means a request for aggregation, which this class refuses.
    if (outer) return CLASS_E_NOAGGREGATION;
    Adder* adder = new (std::nothrow) Adder;
    if (!adder) return E_OUTOFMEMORY;
    HRESULT hr = adder->QueryInterface(riid, ppv);
    // On success QueryInterface added the caller's reference, so this Release leaves a count of 1
    // owned by the caller; for an unknown riid the count falls to 0 and the Adder is deleted,
    // leaving nothing behind.
    adder->Release();
    return hr;
  }
  HRESULT LockServer(BOOL lock) override {
    if (lock) {
      // Locks alone keep DllCanUnloadNow from returning S_OK even when no object exists.
      g_locks++;
    } else {
      g_locks--;
    }
    return S_OK;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// Shared by DllRegisterServer and DllUnregisterServer so both touch the same key.
const std::string kClsidKey = std::string("CLSID\\") + kTestAdderClsidText;

}  // namespace

extern "C" KX_EXPORT HRESULT DllGetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // Only CLSID_TestAdder is served; every other class is refused before anything is allocated.
  if (clsid != CLSID_TestAdder) return CLASS_E_CLASSNOTAVAILABLE;
  Factory* factory = new (std::nothrow) Factory;
  if (!factory) return E_OUTOFMEMORY;
  HRESULT hr = factory->QueryInterface(riid, ppv);
  // Same reference handoff as in CreateInstance: the factory survives only if the caller now holds
  // it.
  factory->Release();
  return hr;
}

extern "C" KX_EXPORT HRESULT DllCanUnloadNow() {
  return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE;
}

extern "C" KX_EXPORT HRESULT DllRegisterServer() {
  // Finds the loaded module's file from the address of one of its own functions; if no path is
  // found, nothing is written.
  std::string path = kx::ModulePathOf(reinterpret_cast<const void*>(&DllCanUnloadNow));
  if (path.empty()) return E_FAIL;
  kx::reg::Registry registry;
  using kx::reg::Hive;
  kx::Status s = registry.Update([&](kx::reg::Tree& tree) {
    // The CLSID key names the class, InprocServer32 holds the module path, and ProgID\CLSID points
    // back to the CLSID text.
    tree.CreateKey(Hive::kClassesRoot, kClsidKey)->SetValue("", kx::reg::Value::String("TestAdder"));
    tree.CreateKey(Hive::kClassesRoot, kClsidKey + "\\InprocServer32")
        ->SetValue("", kx::reg::Value::String(path));
    tree.CreateKey(Hive::kClassesRoot, std::string(kTestAdderProgId) + "\\CLSID")
        ->SetValue("", kx::reg::Value::String(kTestAdderClsidText));
    return kx::Status::OK();
  });
  // A failed Status becomes an HRESULT through Status::ToHResult.
  return s.ok() ? S_OK : s.ToHResult();
}

extern "C" KX_EXPORT HRESULT DllUnregisterServer() {
  kx::reg::Registry registry;
  using kx::reg::Hive;
  kx::Status s = registry.Update([&](kx::reg::Tree& tree) {
    // Removes the two top-level keys DllRegisterServer created; the InprocServer32 and
    // ProgID\CLSID keys it wrote lie beneath them.
    tree.DeleteKey(Hive::kClassesRoot, kClsidKey);
    tree.DeleteKey(Hive::kClassesRoot, kTestAdderProgId);
    return kx::Status::OK();
  });
  return s.ok() ? S_OK : s.ToHResult();
}
