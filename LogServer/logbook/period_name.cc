#include "logbook/period_name.h"

#include <ctime>

#include "config/logbook_settings.h"
#include "kx/utf.h"

namespace kxls {
namespace {

// strftime of the local time of nowMicros; the time-zone rules are the
// process's (TZ).
bool FormatLocal(int64_t nowMicros, const char* format, std::u16string* out) {
  // Floor division, so a moment before 1970 still lands in its own second.
  int64_t seconds = nowMicros / 1000000;
  if (nowMicros % 1000000 < 0) --seconds;
  const time_t t = static_cast<time_t>(seconds);
  struct tm local;
  if (!localtime_r(&t, &local)) return false;
  char buf[260];
  size_t n = std::strftime(buf, sizeof buf, format, &local);
  if (n == 0) return false;
  *out = kx::Utf8ToUtf16(std::string_view(buf, n));
  return true;
}

}  // namespace

bool PeriodName(int32_t mode, int32_t intervalSeconds, std::u16string_view periodKey,
                int64_t nowMicros, std::u16string* name) {
  switch (static_cast<PageMode>(mode)) {
    case PageMode::kDaily: return FormatLocal(nowMicros, "%Y-%m-%d", name);
    case PageMode::kWeekly: return FormatLocal(nowMicros, "%Y-%W", name);
    case PageMode::kMonthly: return FormatLocal(nowMicros, "%Y-%m", name);
    case PageMode::kYearly: return FormatLocal(nowMicros, "%Y", name);
    case PageMode::kOnTrigger: return FormatLocal(nowMicros, "%Y-%m-%d#%H-%M-%S", name);
    case PageMode::kNever:
      *name = std::u16string(periodKey);
      return true;
    case PageMode::kInterval: {
      if (intervalSeconds <= 0) return false;
      int64_t seconds = nowMicros / 1000000;
      if (nowMicros % 1000000 < 0) --seconds;
      // The period counts on the low 32 bits of the seconds, read as signed,
      // so the names stay those of the 32-bit clock they were defined on.
      const int32_t low = static_cast<int32_t>(static_cast<uint32_t>(seconds));
      *name = kx::Utf8ToUtf16(std::to_string(low / intervalSeconds));
      return true;
    }
  }
  return false;
}

std::u16string LocalTimeName(int64_t nowMicros) {
  std::u16string name;
  if (!FormatLocal(nowMicros, "%Y-%m-%d#%H-%M-%S", &name)) name.clear();
  return name;
}

std::u16string LogbookNameOfPath(std::u16string_view path) {
  if (const size_t slash = path.rfind(u'/'); slash != std::u16string_view::npos) {
    path.remove_prefix(slash + 1);
  }
  if (path.size() >= 4 && kx::EqualsIgnoreCase(path.substr(path.size() - 4), u".KXL")) {
    path.remove_suffix(4);
  }
  return std::u16string(path);
}

bool IsValidLogbookName(std::u16string_view name) {
  // "." and ".." name directories; ".." inside a name ("Shift..A") is
  // harmless, since without a separator it leads nowhere.
  if (name.empty() || name == u"." || name == u"..") return false;
  // A backslash is a separator where the names were made, so it stays out
  // of them here as well.
  return name.find_first_of(std::u16string_view(u"/\\\0", 3)) == std::u16string_view::npos;
}

}  // namespace kxls
