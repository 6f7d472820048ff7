// DATE and the proleptic Gregorian calendar, once for the platform, the
// server and the tools. A DATE counts days from 1899-12-30; its fraction is
// the time of day, counted forward from the day's midnight also for
// negative dates (-1.25 is 1899-12-29 06:00). Integer arithmetic in 64
// bits, so dates far outside the 32-bit time range (years 100 to 9999)
// convert the same way as today's.
#pragma once

#include <cstdint>

#include "kx/types.h"

namespace kx {

// 1970-01-01 as a DATE.
inline constexpr int64_t kUnixEpochDate = 25569;
inline constexpr int64_t kMicrosPerDay = 86400LL * 1000000;

// Days since 1970-01-01 of a date; month 1..12, day 1..31 (not checked).
int64_t DaysFromCivil(int64_t year, int month, int day);
// The date of a count of days since 1970-01-01 (the inverse).
void CivilFromDays(int64_t days, int64_t* year, int* month, int* day);

// A DATE broken down. Years 100 to 9999 are convertible.
struct DateParts {
  int year = 1899;
  int month = 12;      // 1..12
  int day = 30;        // 1..31
  int dayOfWeek = 6;   // 0 = Sunday
  int64_t micros = 0;  // microseconds since midnight, below 86400000000
};

// False for NaN, infinities and dates outside the years 100..9999.
bool DateToParts(DATE date, DateParts* parts);
// The DATE of year-month-day plus micros since midnight (no range check).
DATE DateFromParts(int year, int month, int day, int64_t micros);

// a / b rounded towards negative infinity (b > 0).
inline int64_t FloorDiv(int64_t a, int64_t b) {
  const int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace kx
