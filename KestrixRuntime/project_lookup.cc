#include "project_lookup.h"

#include "kx/utf.h"

namespace kxrt {
namespace {

constexpr const char* kSystemKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\Common\\System";
constexpr const char* kVersionKey = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3";
constexpr std::string_view kEnterprise = "Enterprise:703:";
constexpr std::string_view kStandard = "Standard:703:";

bool HasPrefix(const std::string& s, std::string_view prefix) {
  return s.size() >= prefix.size() && kx::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

std::string ProjectNameOf(const std::string& identifier) {
  if (HasPrefix(identifier, kEnterprise)) return identifier.substr(kEnterprise.size());
  if (HasPrefix(identifier, kStandard)) return identifier.substr(kStandard.size());
  return identifier;
}

kx::Status FindActiveProject(const kx::reg::Registry& registry, ProjectLocation* out) {
  *out = ProjectLocation();
  using kx::reg::Hive;
  if (!registry.GetString(Hive::kLocalMachine, kSystemKey, "Actual Project", &out->identifier)
           .ok() ||
      out->identifier.empty()) {
    return kx::Status::NotFound("no active project is set");
  }
  out->name = ProjectNameOf(out->identifier);
  std::string key = std::string(kVersionKey) +
                    (HasPrefix(out->identifier, kEnterprise) ? "\\Enterprise" : "") +
                    "\\Projects\\" + out->name;
  std::string dir;
  if (!registry.GetString(Hive::kLocalMachine, key, "Path", &dir).ok() || dir.empty()) {
    return kx::Status::NotFound("project " + out->identifier + " has no Path");
  }
  if (dir.back() != '/') dir += '/';
  out->databasePath = dir + out->name + ".KX7";
  return kx::Status::OK();
}

}  // namespace kxrt
