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
  std::vector<ModuleInfo> modules;
  const std::filesystem::path lib = std::filesystem::path(ExecutableDir()) / ".." / "lib";
  for (const char* name : {"KXRuntime", "KXLogServer"}) {
    std::error_code ec;
    auto path = std::filesystem::canonical(lib / (std::string(name) + ".so"), ec);
    if (!ec) modules.push_back({name, path.string()});
  }
  return modules;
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
