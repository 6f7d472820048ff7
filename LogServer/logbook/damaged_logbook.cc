#include "logbook/damaged_logbook.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "config/logbook_settings.h"
#include "logbook/current_logbook.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "logbook/database_session.h"
#include "store/store.h"
#include "runtime/reporting.h"
#include "runtime/store_error_report.h"

namespace kxls {
namespace {

constexpr uint32_t MSG_DAMAGED_RENAMED = 0xE0730083;
constexpr uint32_t MSG_DAMAGED_NOT_RENAMED = 0xE0730084;

// Error names tried before giving up; each damaged file of one name keeps
// its own.
constexpr int kMaxErrorNames = 1000;

// Copies from to a new file to (never replacing one); 0 or the errno.
int CopyNew(const std::string& from, const std::string& to) {
  const kx::Status st = kx::Env::Default()->CopyToNewFile(from, to);
  return st.ok() ? 0 : (st.errnum() ? st.errnum() : EIO);
}

// The store and its side files copied; 0 or the errno of the first failure.
int CopyStoreFiles(const std::u16string& from, const std::u16string& to) {
  const std::string f = kx::Utf16ToUtf8(from), t = kx::Utf16ToUtf8(to);
  if (int e = CopyNew(f, t)) return e;
  for (const char* side : {"-wal", "-journal"}) {
    if (!kx::Env::Default()->FileExists(f + side)) continue;
    if (int e = CopyNew(f + side, t + side)) {
      kx::Env::Default()->RemoveFile(t);
      return e;
    }
  }
  return 0;
}

std::u16string ErrorName(const LogbookSettings& s, const std::u16string& name, int n) {
  std::u16string number = n > 1 ? kx::Utf8ToUtf16(std::to_string(n)) : u"";
  return s.LogPath + u"/" + name + u"xERROR" + number + u".KXL";
}

}  // namespace

bool CurrentLogbook::SetDamagedLogbookAside(const std::u16string& name, bool damaged,
                                            const kx::Status& failure) {
  AssertLocked();
  const LogbookSettings& s = host_.settings();
  if (!damaged) {
    // Locked by another process, unreadable, on a failing disk: the file
    // may be whole, so it stays where it is and the entry is retried.
    if (error_ != LogbookError::kOpenFailed) ReportStoreErrors(failure, u"", s.CurrentPath);
    return false;
  }
  // A kept connection of this process must not hold the file it moves.
  parked_.reset();
  kx::Env* env = kx::Env::Default();
  for (int n = 1; n <= kMaxErrorNames; ++n) {
    const std::u16string target = ErrorName(s, name, n);
    if (env->FileExists(kx::Utf16ToUtf8(target))) continue;
    ReportMessage(5, MSG_DAMAGED_RENAMED, {s.CurrentPath, target});
    if (kxdb::MoveStoreFiles(s.CurrentPath, target).ok()) return true;
    const int error = CopyStoreFiles(s.CurrentPath, target);
    if (error == 0) {
      kxdb::RemoveStoreFiles(s.CurrentPath);
      return true;
    }
    if (error == EEXIST) continue;  // taken meanwhile: the next name
    // The damaged file is the only copy of its entries: it stays, and no
    // new logbook is written over it.
    ReportMessage(5, MSG_DAMAGED_NOT_RENAMED,
                  {s.CurrentPath, target, static_cast<uint64_t>(error)});
    return false;
  }
  ReportMessage(5, MSG_DAMAGED_NOT_RENAMED,
                {s.CurrentPath, ErrorName(s, name, kMaxErrorNames), uint64_t{EEXIST}});
  return false;
}

std::u16string LatestSetAsideFile(const LogbookSettings& s, const std::u16string& name) {
  // Each set-aside takes the first free number, so the numbers in use run
  // from 1 without a gap unless someone removed one by hand.
  kx::Env* env = kx::Env::Default();
  std::u16string latest;
  for (int n = 1; n <= kMaxErrorNames; ++n) {
    std::u16string path = ErrorName(s, name, n);
    if (!env->FileExists(kx::Utf16ToUtf8(path))) break;
    latest = std::move(path);
  }
  return latest;
}

}  // namespace kxls
