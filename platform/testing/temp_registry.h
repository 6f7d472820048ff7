// Test fixture pieces: a registry file of its own for each test, and the
// paths of the modules the build produced.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kx/guid.h"
#include "kx/registry.h"

namespace kxtest {

// Points KX_REGISTRY at an empty registry in a fresh directory for the
// object's life.
class TempRegistry {
 public:
  TempRegistry() {
    char tmpl[] = "/tmp/kxreg.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    const char* old = std::getenv("KX_REGISTRY");
    hadOld_ = old != nullptr;
    if (old) old_ = old;
    ::setenv("KX_REGISTRY", path().c_str(), 1);
  }
  ~TempRegistry() {
    if (hadOld_) {
      ::setenv("KX_REGISTRY", old_.c_str(), 1);
    } else {
      ::unsetenv("KX_REGISTRY");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string path() const { return dir_ + "/registry.reg"; }
  const std::string& dir() const { return dir_; }

  // Registers clsid as served by the module at modulePath, optionally under
  // a ProgID.
  void RegisterClass(const GUID& clsid, const std::string& modulePath,
                     const std::string& progId = "") {
    kx::reg::Registry reg(path());
    std::string text = kx::GuidToString(clsid);
    reg.SetString(kx::reg::Hive::kClassesRoot, "CLSID\\" + text + "\\InprocServer32", "",
                  modulePath);
    if (!progId.empty()) {
      reg.SetString(kx::reg::Hive::kClassesRoot, progId + "\\CLSID", "", text);
    }
  }

 private:
  std::string dir_;
  std::string old_;
  bool hadOld_ = false;
};

// Path of a module built into the build tree's lib/ directory.
inline std::string BuiltModule(const std::string& name) {
  const char* dir = std::getenv("KX_BUILD_DIR");
  return std::string(dir ? dir : ".") + "/lib/" + name + ".so";
}

}  // namespace kxtest
