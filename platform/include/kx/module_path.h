// Where a loaded module lives on disk.
#pragma once

#include <string>

namespace kx {

// Absolute path of the shared object (or executable) that contains address;
// empty if the loader cannot tell.
std::string ModulePathOf(const void* address);

}  // namespace kx
