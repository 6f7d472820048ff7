// The modules that kxlog registers, found beside the tool: <bin>/../lib.
#pragma once

#include <string>
#include <vector>

#include "kx/status.h"

namespace kxlog {

struct ModuleInfo {
  std::string name;  // e.g. "KXLogServer"
  std::string path;  // absolute path of the shared object
};

// The modules kxlog manages, in registration order; a module that is not
// installed beside the tool is left out.
std::vector<ModuleInfo> InstalledModules();

// Loads the module and runs its DllRegisterServer or DllUnregisterServer.
kx::Status RunModuleRegistration(const ModuleInfo& module, bool registering);

}  // namespace kxlog
