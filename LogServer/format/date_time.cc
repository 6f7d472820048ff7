// DATE arithmetic of our own in 64 bits, so that dates far outside the
// 32-bit time range (years 100 to 9999) convert the same way as today's.
#include "format/date_time.h"

#include <cerrno>

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "kx/env.h"

namespace kxfmt {
namespace {

constexpr int64_t kMicrosPerDay = 86400LL * 1000000;
constexpr int64_t kUnixEpochDate = 25569;  // 1970-01-01 as a DATE
constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void CivilFromDays(int64_t z, int64_t* year, int* month, int* day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *year = yoe + era * 400 + (*month <= 2);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

bool DateToParts(DATE date, DateParts* parts) {
  // The range check up front keeps the conversions to integers defined; the
  // year check below is the exact one.
  if (!std::isfinite(date) || std::fabs(date) > 4.0e6) return false;
  const double whole = std::trunc(date);
  // The time counts forward from the day's midnight whatever the sign. It is
  // rounded to a power of ten of microseconds at least twice the double's
  // resolution here (1 us near 1900, 10 us today, 100 us in year 9999):
  // finer digits are representation noise, and without them a whole second
  // stays whole instead of becoming 0.999999 of the one before.
  const double magnitude = std::fabs(date);
  const double resolution =
      (std::nextafter(magnitude, std::numeric_limits<double>::infinity()) - magnitude) * 86400e6;
  int64_t unit = 1;
  while (static_cast<double>(unit) < 2 * resolution) unit *= 10;
  int64_t micros =
      std::llround(std::fabs(date - whole) * 86400e6 / static_cast<double>(unit)) * unit;
  int64_t days = static_cast<int64_t>(whole) - kUnixEpochDate;
  if (micros >= kMicrosPerDay) {  // rounded up to the next midnight
    micros -= kMicrosPerDay;
    ++days;
  }
  int64_t year;
  int month, day;
  CivilFromDays(days, &year, &month, &day);
  if (year < kMinYear || year > kMaxYear) return false;
  parts->year = static_cast<int>(year);
  parts->month = month;
  parts->day = day;
  parts->dayOfWeek = static_cast<int>(((days % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
  parts->micros = micros;
  return true;
}

DATE DateFromParts(int year, int month, int day, int64_t micros) {
  const double days = static_cast<double>(DaysFromCivil(year, month, day) + kUnixEpochDate);
  const double fraction = static_cast<double>(micros) / 86400e6;
  return days >= 0 ? days + fraction : days - fraction;
}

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
  int64_t seconds = FloorDiv(now, 1000000);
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
    const int64_t days = DaysFromCivil(parts.year, parts.month, parts.day);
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
