#include "kx/calendar.h"

#include <cmath>
#include <limits>

namespace kx {
namespace {

constexpr int kMinYear = 100;
constexpr int kMaxYear = 9999;

}  // namespace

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

}  // namespace kx
