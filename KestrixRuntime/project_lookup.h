// Where the active project's database lives, from the registry: the
// identifier "Actual Project" under HKLM
// "SOFTWARE\Brenvik GmbH\Kestrix\7.3\Common\System"; its name without an
// "Enterprise:703:" or "Standard:703:" prefix (any case); the value "Path"
// of "...\7.3\Enterprise\Projects\<name>" for Enterprise identifiers,
// else of "...\7.3\Projects\<name>"; the database "<Path>/<name>.KX7".
#pragma once

#include <string>

#include "kx/registry.h"
#include "kx/status.h"

namespace kxrt {

struct ProjectLocation {
  std::string identifier;  // as registered
  std::string name;        // without edition prefix
  std::string databasePath;
};

// The project name of an identifier.
std::string ProjectNameOf(const std::string& identifier);

// NotFound (with a readable reason) when no project is set or it has no Path.
kx::Status FindActiveProject(const kx::reg::Registry& registry, ProjectLocation* out);

}  // namespace kxrt
