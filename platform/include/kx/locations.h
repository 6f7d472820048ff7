// Fixed locations of the design, made settings: each has an environment
// variable and a default in a directory the running user owns.
#pragma once

#include <string>

namespace kx {

// The runtime log: $KX_RUNTIME_LOG, else $XDG_STATE_HOME/kestrix/Kestrun.LOG,
// else ~/.local/state/kestrix/Kestrun.LOG. Empty when no home is known.
std::string RuntimeLogPath();

}  // namespace kx
