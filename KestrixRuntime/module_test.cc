// The module as a client sees it: loaded by path, registered through its
// entry point, created through the registry.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "kestrix/runtime.h"
#include "kx/activation.h"
#include "kx/com_ptr.h"
#include "kx/registry.h"
#include "test_support.h"

namespace kxrt {
namespace {

// KX_BUILD_DIR selects the build tree; without it the library is looked for under lib/ of the
// current directory.
std::string ModulePath() {
  const char* dir = std::getenv("KX_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/lib/KXRuntime.so";
}

// One full registration cycle: register through the exported entry point, check the written keys,
// create the controller by ProgID, then unregister and check that the ProgID no longer resolves.
TEST(ModuleTest, RegistersAndCreatesTheControllerByProgId) {
  testing::MessageLog log;  // empty registry: no active project
  // RTLD_NOW resolves every symbol while loading, so an unresolved dependency fails here, reported
  // through dlerror, rather than at the first call.
  void* lib = ::dlopen(ModulePath().c_str(), RTLD_NOW);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  auto reg = reinterpret_cast<DllRegisterServerFn>(::dlsym(lib, "DllRegisterServer"));
  auto unreg = reinterpret_cast<DllUnregisterServerFn>(::dlsym(lib, "DllUnregisterServer"));
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(reg(), S_OK);

  kx::reg::Registry registry;
  std::string model;
  ASSERT_TRUE(registry
                  .GetString(kx::reg::Hive::kClassesRoot,
                             "CLSID\\{FA04FA89-E703-46D2-AED0-A3A52C1FF634}\\InprocServer32",
                             "ThreadingModel", &model)
                  .ok());
  // The CLSID checked here must carry the Free threading model that registration writes for every
  // class.
  EXPECT_EQ(model, "Free");
  std::string curVer;
  ASSERT_TRUE(registry
                  .GetString(kx::reg::Hive::kClassesRoot, "Kestrix7.Manager.IFController\\CurVer",
                             "", &curVer)
                  .ok());
  // CurVer of the version-independent ProgID names the versioned one.
  EXPECT_EQ(curVer, "Kestrix7.Manager.IFController.3");

  {
    kx::ComPtr<IKXRunningObjects> rot;
    ASSERT_EQ(kx::CreateInstanceByProgId(kControllerProgId, IID_IKXRunningObjects, rot.PutVoid()),
              S_OK);
    // The first controller started the runtime, empty, and said why.
    kx::ComPtr<IUnknown> kernel;
    // With an empty registry, creating the controller still brings up a kernel, and exactly one
    // log line says that no project is active.
    EXPECT_EQ(rot->GetRunningObject(CLSID_KXKernel, kernel.Put()), S_OK);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("no active project"), std::string::npos) << lines[0];
    kx::ComPtr<IKXTextServer2> texts;
    EXPECT_EQ(CoCreateInstance(CLSID_KXTextServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IKXTextServer2, texts.PutVoid()),
              S_OK);
  }

  // After unregistering, the ProgID no longer maps to a CLSID and the checked CLSID key is gone
  // from classes root.
  ASSERT_EQ(unreg(), S_OK);
  CLSID clsid;
  EXPECT_NE(CLSIDFromProgID(kControllerProgId, &clsid), S_OK);
  EXPECT_FALSE(registry.KeyExists(kx::reg::Hive::kClassesRoot,
                                  "CLSID\\{7D1C0A31-E703-4F6B-9C21-5A8E3B60110C}"));
}

}  // namespace
}  // namespace kxrt
