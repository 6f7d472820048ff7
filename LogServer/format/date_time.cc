// The clock and the time zone of DATEs (the calendar is kx/calendar.h).
#include "format/date_time.h"

#include <cerrno>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "kx/env.h"

namespace kxfmt {

using kx::kUnixEpochDate;

// Local time comes from the C library's zone data for TZ: tm_gmtoff already
// includes daylight saving time, so adding it gives what "minus the offset
// west of UTC, plus an hour during DST" gives, and also for zones whose DST
// shift is not an hour.
bool LocalDateToUtc(DATE local, DATE* utc) {
  DateParts p;
  if (!DateToParts(local, &p)) return false;
  // The local time read as if it were UTC, then the zone's offset at that
  // moment taken off, twice, so a moment near a change of daylight saving
  // time gets the offset that holds on its own side. localtime_r instead of
  // mktime: with TZ unset, mktime looks at /etc/localtime again at every
  // call, which the writer of every entry would pay for.
  const int64_t days = static_cast<int64_t>(std::floor(DateFromParts(p.year, p.month, p.day, 0))) -
                       kUnixEpochDate;
  const int64_t asUtc = days * 86400 + p.micros / 1000000;
  int64_t t = asUtc;
  for (int i = 0; i < 2; ++i) {
    const time_t probe = static_cast<time_t>(t);
    struct tm tmLocal;
    if (!localtime_r(&probe, &tmLocal)) return false;
    t = asUtc - tmLocal.tm_gmtoff;
  }
  *utc = static_cast<double>(t) / 86400.0 + static_cast<double>(kUnixEpochDate) +
         static_cast<double>(p.micros % 1000000) / 86400000000.0;
  return true;
}

DATE GetNowAsDate(bool utc) {
  const int64_t now = kx::Env::Default()->NowMicros();
  int64_t seconds = kx::FloorDiv(now, 1000000);
  const int64_t millis = (now - seconds * 1000000) / 1000;
  if (!utc) {
    const time_t t = static_cast<time_t>(seconds);
    struct tm local;
    if (localtime_r(&t, &local) != nullptr) seconds += local.tm_gmtoff;
  }
  return static_cast<double>(seconds) / 86400.0 + static_cast<double>(kUnixEpochDate) +
         static_cast<double>(millis) / 86400000.0;
}

std::u16string FormatIsoDateTime(DATE date, bool utc) {
  DateParts parts;
  if (!DateToParts(date, &parts)) return {};
  // The calendar date is that of 08:00 UTC of the day, read in UTC or in the
  // local zone; time_t is 64 bits, so no year is out of reach.
  int64_t year = parts.year;
  int month = parts.month, day = parts.day;
  if (!utc) {
    const int64_t days = kx::DaysFromCivil(parts.year, parts.month, parts.day);
    const time_t t = static_cast<time_t>(days * 86400 + 8 * 3600);
    struct tm local;
    if (localtime_r(&t, &local) == nullptr) return {};
    year = local.tm_year + 1900LL;
    month = local.tm_mon + 1;
    day = local.tm_mday;
  }
  const int64_t seconds = parts.micros / 1000000;
  const int64_t millis = ((parts.micros % 1000000) + 500) / 1000 % 1000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d",
                static_cast<long long>(year), month, day, static_cast<int>(seconds / 3600),
                static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60),
                static_cast<int>(millis));
  return std::u16string(buf, buf + std::char_traits<char>::length(buf));
}

}  // namespace kxfmt
