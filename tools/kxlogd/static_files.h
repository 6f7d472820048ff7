// The web viewer's files, read once at start from one directory and served
// from memory. Only regular files directly in that directory with plain
// names are served, so no request can reach anything beside them.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace kxlogd {

struct StaticFile {
  std::string contentType, body;
};

class StaticFiles {
 public:
  // Reads the files of `dir`; a missing directory leaves the set empty (the
  // daemon then serves the API alone). False with *error for a directory
  // that exists but cannot be read.
  bool Load(const std::string& dir, std::string* error);
  // The file a request path names ("/" is "/index.html"), or null.
  const StaticFile* Find(std::string_view path) const;
  bool empty() const { return files_.empty(); }

 private:
  std::map<std::string, StaticFile, std::less<>> files_;
};

}  // namespace kxlogd
