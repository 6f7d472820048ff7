// kxlog register / unregister: run the modules' own registration against the
// registry file.
#include <iostream>

#include "commands.h"
#include "kx/registry.h"
#include "modules.h"

namespace kxlog {

int RunRegistration(bool registering) {
  kx::reg::Registry registry;
  // A registry that does not parse is named with its line before any module
  // touches it; the modules would refuse to write it anyway.
  kx::reg::Tree tree;
  kx::Status s = registry.Load(&tree);
  if (!s.ok()) return Fail(s.message());
  std::vector<ModuleInfo> modules = InstalledModules();
  if (modules.empty()) {
    return Fail("no modules found in " KX_MODULE_DIR_FROM_BIN " or ../lib from the kxlog executable");
  }
  for (const ModuleInfo& m : modules) {
    s = RunModuleRegistration(m, registering);
    if (!s.ok()) return Fail(s.message());
    std::cout << (registering ? "registered   " : "unregistered ") << m.name << "  " << m.path
              << "\n";
  }
  std::cout << "registry: " << registry.path() << "\n";
  return 0;
}

void AddRegistrationCommands(CLI::App& app, Runner* runner) {
  app.add_subcommand("register", "register the log server and runtime modules")
      ->callback([runner] { *runner = [] { return RunRegistration(true); }; });
  app.add_subcommand("unregister", "remove the modules' registration (announcement key stays)")
      ->callback([runner] { *runner = [] { return RunRegistration(false); }; });
}

}  // namespace kxlog
