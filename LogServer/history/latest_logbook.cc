// Which logbook was current when the server last ran, so that a restart in
// the same period goes on writing into it.

#include <cmath>
#include <ctime>
#include <string>

#include "config/logbook_settings.h"
#include "history/file_index.h"
#include "logbook/server_listings.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/last_file_marker.h"
#include "logbook/period_name.h"
#include "store/store.h"
#include "catalogue/catalogue_store.h"
#include "kx/calendar.h"

namespace kxls {
namespace {

int64_t ModificationTime(const std::u16string& path) {
  kx::Env::FileStat st;
  if (!kx::Env::Default()->Stat(kx::Utf16ToUtf8(path), &st).ok()) return 0;
  return st.mtimeNanos / 1000000000;
}

// The seconds since 1970 of a creation time kept as a DATE.
int64_t SecondsOf(DATE d) {
  if (d == 0) return 0;
  return static_cast<int64_t>((d - static_cast<double>(kx::kUnixEpochDate)) * 86400.0 + 0.5);
}

}  // namespace

std::u16string FindLatestLogbook(LogbookSettings& s) {
  s.PeriodKey.clear();
  int64_t t = 0;
  std::u16string name;
  if (!s.LastFilePath.empty()) name = ReadLastFileMarker(kx::Utf16ToUtf8(s.LastFilePath));
  // A marker that names no logbook (a path, "..") counts as none.
  if (!name.empty() && !IsValidLogbookName(name)) name.clear();

  if (s.UseSqlServer) {
    kxdb::StoreParams master = LogbookStoreParams(s);
    master.databaseName = u"@SQL@";
    const std::u16string database = ServerDatabaseName(s);
    bool exists = false;
    if (kxdb::DatabaseExists(master, database, &exists).IsIoError()) {
      // The server cannot be reached: the marker still says which logbook
      // is current, and mode Never goes on in it once the server is back
      // instead of beginning one named by the time (each outage would
      // otherwise split the logbook). Without a marker, or in a mode whose
      // period decides, nothing is known yet.
      if (static_cast<PageMode>(s.PageEvent) != PageMode::kNever) return {};
      s.PeriodKey = name;
      return name;
    }
    if (exists) {
      if (name.empty()) {
        std::vector<ServerLogbook> newest;
        if (ListServerLogbooks(s, ListingOrder::kNewestFirst, &newest).ok() && !newest.empty()) {
          name = newest[0].name;
          t = SecondsOf(newest[0].created);
        }
      } else {
        t = SecondsOf(ServerLogbookCreated(s, name));
      }
    }
  } else if (name.empty()) {
    kx::Env::Default()->ListDirectory(
        kx::Utf16ToUtf8(s.LogPath), [&](std::string_view file, bool /*isDirectory*/) {
          if (!HasLogbookSuffix(file)) return;
          const std::u16string found = kx::Utf8ToUtf16(file);
          const int64_t m = ModificationTime(s.LogPath + u"/" + found);
          if (m >= t && m != 0) {
            t = m;
            name = found.substr(0, found.size() - 4);
          }
        });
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
