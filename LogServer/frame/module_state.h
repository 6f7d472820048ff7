// Counts that decide whether the module may be unloaded: live objects, locks
// on the class object, and threads of the module's own that still run.
#pragma once

#include <string>

namespace kxls {

void ModuleObjectCreated();
void ModuleObjectDestroyed();
void ModuleLockServer(bool lock);
// True while no object, no lock and no thread of the module exist.
bool ModuleCanUnload();

// Absolute path of the module file that holds the log server (the test
// executable when the frame is linked into one).
std::string ModuleFilePath();

}  // namespace kxls
