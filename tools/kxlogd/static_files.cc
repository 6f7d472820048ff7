/*
 * Reads the viewer's files from one directory into a map keyed by "/" plus the file name, then
 * answers request paths from that map without touching the disk. Load clears the map before
 * reading, so calling it again replaces the whole set. TypeOf and PlainName together decide which
 * directory entries are kept.
 */
#include "static_files.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace kxlogd {
namespace {

// Files larger than 4 MiB (4194304 bytes) are skipped, not truncated.
constexpr size_t kMaxFile = 4 << 20;

std::string TypeOf(std::string_view name) {
  auto ends = [&](std::string_view ext) {
    // The strict greater-than gives a name that is only the extension, such as ".css", no type.
    return name.size() > ext.size() && name.substr(name.size() - ext.size()) == ext;
  };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".json")) return "application/json";
  return "";
}

bool PlainName(std::string_view name) {
  // A leading dot rejects ".", ".." and hidden files, and the character set has no "/".
  if (name.empty() || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

bool StaticFiles::Load(const std::string& dir, std::string* error) {
  files_.clear();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return true;
    *error = "cannot read the viewer's directory " + dir;
    return false;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const std::string type = TypeOf(name);
    if (!PlainName(name) || type.empty()) continue;
    const std::string path = dir + "/" + name;
    struct stat st{};
    // lstat: a link could lead anywhere on the machine.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) > kMaxFile) {
      continue;
    }
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    body << in.rdbuf();
    // A failed read skips the file instead of storing a partial body.
    if (!in) continue;
    files_["/" + name] = StaticFile{type, body.str()};
  }
  ::closedir(d);
  return true;
}

const StaticFile* StaticFiles::Find(std::string_view path) const {
  if (path == "/") path = "/index.html";
  auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

}  // namespace kxlogd
