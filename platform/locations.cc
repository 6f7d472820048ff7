/*
 * Resolves where the runtime log goes: the KX_RUNTIME_LOG variable when it is set and non-empty,
 * else "kestrix/Kestrun.LOG" under the XDG state directory, and an empty string when neither that
 * variable nor HOME gives a base.
 */
#include "kx/locations.h"

#include "kx/env.h"

namespace kx {
namespace {

// $XDG_STATE_HOME, else ~/.local/state; empty without a home.
std::string StateHome() {
  Env* env = Env::Default();
  std::string state = env->GetEnvVar("XDG_STATE_HOME");
  if (!state.empty()) return state;
  std::string home = env->GetEnvVar("HOME");
  return home.empty() ? std::string() : home + "/.local/state";
}

}  // namespace

std::string RuntimeLogPath() {
  std::string path = Env::Default()->GetEnvVar("KX_RUNTIME_LOG");
  if (!path.empty()) return path;
  std::string state = StateHome();
  return state.empty() ? std::string() : state + "/kestrix/Kestrun.LOG";
}

}  // namespace kx
