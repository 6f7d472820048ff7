// Paths as text, without asking the file system.
#pragma once

#include <string>

namespace kx {

// The directory that holds path: "." for a bare name, "/" for a name in
// the root.
inline std::string DirName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace kx
