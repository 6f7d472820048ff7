// Which logbook was current when the server last ran, so that a restart in
// the same period goes on writing into it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <string>

#include "frame/server_object.h"
#include "history/file_index.h"
#include "history/server_listings.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/period_name.h"
#include "logbook/store.h"
#include "catalogue/catalogue_store.h"

namespace kxls {
namespace {

constexpr size_t kMaxMarkerName = 255;

// The name in the last-file marker; a marker without FF FE is deleted.
std::u16string ReadMarker(const std::string& path) {
  std::string bytes;
  if (!kx::Env::Default()->ReadFile(path, &bytes).ok()) return {};
  if (bytes.size() < 2 || static_cast<uint8_t>(bytes[0]) != 0xFF ||
      static_cast<uint8_t>(bytes[1]) != 0xFE) {
    ::unlink(path.c_str());
    return {};
  }
  std::u16string name;
  for (size_t i = 2; i + 1 < bytes.size() && name.size() < kMaxMarkerName; i += 2) {
    const char16_t c = static_cast<char16_t>(static_cast<uint8_t>(bytes[i]) |
                                             (static_cast<uint8_t>(bytes[i + 1]) << 8));
    if (c == u'\n' || c == u'\r' || c == 0) break;  // one line
    name.push_back(c);
  }
  return name;
}

int64_t ModificationTime(const std::u16string& path) {
  struct stat st;
  if (::stat(kx::Utf16ToUtf8(path).c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_mtime);
}

// The seconds since 1970 of a creation time kept as a DATE.
int64_t SecondsOf(DATE d) {
  if (d == 0) return 0;
  return static_cast<int64_t>((d - 25569.0) * 86400.0 + 0.5);
}

}  // namespace

std::u16string FindLatestLogbook(CKXEInterface& server) {
  LogbookSettings& s = server.settings;
  s.PeriodKey.clear();
  int64_t t = 0;
  std::u16string name;
  if (!s.LastFilePath.empty()) name = ReadMarker(kx::Utf16ToUtf8(s.LastFilePath));
  // A marker that names no logbook (a path, "..") counts as none.
  if (!name.empty() && !IsValidLogbookName(name)) name.clear();

  if (s.UseSqlServer) {
    kxdb::StoreParams master = LogbookStoreParams(server);
    master.databaseName = u"@SQL@";
    const std::u16string database = ServerDatabaseName(s);
    const HRESULT exists = kxdb::DatabaseExists(master, database);
    if (exists == E_FAIL) return {};
    if (exists == S_OK) {
      if (name.empty()) {
        std::vector<ServerLogbook> newest;
        if (SUCCEEDED(ListServerLogbooks(server, ListingOrder::kNewestFirst, &newest)) &&
            !newest.empty()) {
          name = newest[0].name;
          t = SecondsOf(newest[0].created);
        }
      } else {
        t = SecondsOf(ServerLogbookCreated(server, name));
      }
    }
  } else if (name.empty()) {
    if (DIR* dir = ::opendir(kx::Utf16ToUtf8(s.LogPath).c_str())) {
      while (const dirent* e = ::readdir(dir)) {
        const std::string_view file = e->d_name;
        if (file.size() <= 4 || !kx::EqualsIgnoreCase(file.substr(file.size() - 4), ".KXL")) {
          continue;
        }
        const std::u16string found = kx::Utf8ToUtf16(file);
        const int64_t m = ModificationTime(s.LogPath + u"/" + found);
        if (m >= t && m != 0) {
          t = m;
          name = found.substr(0, found.size() - 4);
        }
      }
      ::closedir(dir);
    }
  } else {
    t = ModificationTime(s.LogPath + u"/" + name + u".KXL");
  }
  if (!name.empty()) {
    const int64_t m = ModificationTime(s.LogPath + u"/" + name + u".KXL");
    if (m != 0) t = m;
  }

  if (t == 0) {
    s.NewLogbookPending = true;
    return name;
  }
  const auto mode = static_cast<PageMode>(s.PageEvent);
  if (mode == PageMode::kNever) {
    s.PeriodKey = name;
  } else if (!PeriodName(s.PageEvent, s.PageEventInterval, name, t * 1000000, &s.PeriodKey)) {
    s.PeriodKey = name;
  }
  return name;
}

}  // namespace kxls
