// Where the active project's database lives, from the registry: the
// identifier "Actual Project" under HKLM
// "SOFTWARE\Brenvik GmbH\Kestrix\7.3\Common\System" and the database
// "<Path>/<name>.KX7" of that project. The rules (edition prefixes,
// "NoRegistration", the project keys) are the product's, shared with the
// log server, in product/include/product/project_registry.h.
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

// The socket through which a running kxlogd serves the project on this
// machine: "<name>_kxlogd.sock" beside the project database.
std::string DaemonSocketPath(const ProjectLocation& project);

}  // namespace kxrt
