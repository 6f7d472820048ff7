#include "modules.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "kx/oleauto.h"

namespace kxlog {
namespace {

std::string ExecutableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

}  // namespace

std::vector<ModuleInfo> InstalledModules() {
  const std::filesystem::path exe_dir = ExecutableDir();
  // An installation keeps the modules in their own directory (relative to
  // bin/ as configured); the build tree has them in lib/ beside bin/. The
  // first directory holding any of them wins, so the two never mix.
  for (const std::filesystem::path& dir : {exe_dir / KX_MODULE_DIR_FROM_BIN, exe_dir / ".." / "lib"}) {
    std::vector<ModuleInfo> modules;
    for (const char* name : {"KXRuntime", "KXLogServer"}) {
      std::error_code ec;
      auto path = std::filesystem::canonical(dir / (std::string(name) + ".so"), ec);
      if (!ec) modules.push_back({name, path.string()});
    }
    if (!modules.empty()) return modules;
  }
  return {};
}

kx::Status RunModuleRegistration(const ModuleInfo& module, bool registering) {
  void* handle = ::dlopen(module.path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return kx::Status::IoError(std::string("cannot load ") + ::dlerror());
  const char* entry = registering ? "DllRegisterServer" : "DllUnregisterServer";
  auto fn = reinterpret_cast<HRESULT (*)()>(::dlsym(handle, entry));
  if (!fn) {
    ::dlclose(handle);
    return kx::Status::Unsupported(module.path + " has no " + entry);
  }
  HRESULT hr = fn();
  ::dlclose(handle);
  if (FAILED(hr)) {
    char text[128];
    std::snprintf(text, sizeof text, "%s of %s failed: 0x%08X", entry, module.name.c_str(),
                  static_cast<unsigned>(hr));
    return kx::Status::IoError(text);
  }
  return kx::Status::OK();
}

}  // namespace kxlog
