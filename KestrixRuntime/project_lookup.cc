/*
 * Bridges the UTF-8 strings used here and the UTF-16 calls of the product's project registry, and
 * derives from the active project both its database path and the log daemon's socket path.
 */
#include "project_lookup.h"

#include "kx/utf.h"
#include "product/project_registry.h"

namespace kxrt {

std::string ProjectNameOf(const std::string& identifier) {
  return kx::Utf16ToUtf8(kxcfg::ProjectNameOf(kx::Utf8ToUtf16(identifier)));
}

kx::Status FindActiveProject(const kx::reg::Registry& registry, ProjectLocation* out) {
  *out = ProjectLocation();
  std::u16string identifier;
  // A missing value leaves identifier empty, which then becomes NotFound.
  kxcfg::ReadSystemValue(registry, u"", u"Actual Project", u"", &identifier);
  if (identifier.empty()) return kx::Status::NotFound("no active project is set");
  out->identifier = kx::Utf16ToUtf8(identifier);
  out->name = kx::Utf16ToUtf8(kxcfg::ProjectNameOf(identifier));
  std::u16string database;
  if (!kxcfg::GetProjectDatabasePath(registry, identifier, &database)) {
    return kx::Status::NotFound("project " + out->identifier + " has no Path");
  }
  out->databasePath = kx::Utf16ToUtf8(database);
  return kx::Status::OK();
}

std::string DaemonSocketPath(const ProjectLocation& project) {
  const size_t slash = project.databasePath.rfind('/');
  // Example: /data/p1/Plant1.KX7 with name Plant1 gives /data/p1/Plant1_kxlogd.sock; a path
  // without a slash puts the socket in the current directory.
  const std::string dir = slash == std::string::npos ? "." : project.databasePath.substr(0, slash);
  return dir + "/" + project.name + "_kxlogd.sock";
}

}  // namespace kxrt
