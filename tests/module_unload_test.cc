// A module that has served an object and been released goes away on
// dlclose: nothing it exports or registers may pin it in the process (a
// GNU_UNIQUE symbol or a binding to one of its symbols would).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "kestrix/logserver.h"
#include "kestrix/runtime.h"
#include "kx/oleauto.h"
#include "testing/temp_registry.h"

namespace {

// Whether /proc/self/maps maps a file at path.
bool Mapped(const std::string& path) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

struct Case {
  const char* module;
  CLSID clsid;
};

class ModuleUnload : public testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    ::setenv("KX_RUNTIME_LOG", (registry_.dir() + "/runtime.log").c_str(), 1);
  }
  void TearDown() override { ::unsetenv("KX_RUNTIME_LOG"); }

  kxtest::TempRegistry registry_;
};

TEST_P(ModuleUnload, IsUnmappedAfterServingAnObject) {
  const std::string path = kxtest::BuiltModule(GetParam().module);
  ASSERT_FALSE(Mapped(path)) << path << " loaded before the test";
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << ::dlerror();
  ASSERT_TRUE(Mapped(path));

  // Serve an object, so that the code's function-local statics exist.
  auto get = reinterpret_cast<DllGetClassObjectFn>(::dlsym(lib, "DllGetClassObject"));
  auto can_unload = reinterpret_cast<DllCanUnloadNowFn>(::dlsym(lib, "DllCanUnloadNow"));
  ASSERT_NE(get, nullptr);
  ASSERT_NE(can_unload, nullptr);
  IClassFactory* factory = nullptr;
  ASSERT_EQ(get(GetParam().clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)), S_OK);
  IUnknown* object = nullptr;
  ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
            S_OK);
  object->Release();
  factory->Release();
  ASSERT_EQ(can_unload(), S_OK);

  ASSERT_EQ(::dlclose(lib), 0) << ::dlerror();
  void* again = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (again) ::dlclose(again);
  EXPECT_EQ(again, nullptr) << path << " is still loaded after dlclose";
  EXPECT_FALSE(Mapped(path)) << path << " is still mapped after dlclose";
}

INSTANTIATE_TEST_SUITE_P(Modules, ModuleUnload,
                         testing::Values(Case{"KXLogServer", CLSID_KXNETLogServer},
                                         Case{"KXRuntime", CLSID_KXConfigAccess}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.module);
                         });

}  // namespace
