// The modules that kxlog registers, found relative to the tool: installed,
// in the module directory (<bin>/../lib/kestrix); in the build tree, <bin>/../lib.
#pragma once

#include <string>
#include <vector>

#include "kx/status.h"

namespace kxlog {

struct ModuleInfo {
  std::string name;  // e.g. "KXLogServer"
  std::string path;  // absolute path of the shared object
};

// The modules kxlog manages, in registration order, from the first of the
// two directories that holds any; a module missing there is left out.
std::vector<ModuleInfo> InstalledModules();

// Loads the module and runs its DllRegisterServer or DllUnregisterServer.
kx::Status RunModuleRegistration(const ModuleInfo& module, bool registering);

}  // namespace kxlog
