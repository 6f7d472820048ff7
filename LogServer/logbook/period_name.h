// Which period a moment belongs to, and the names that the current logbook
// takes from the clock. A new logbook starts when the period name of now
// differs from the remembered one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kxls {

// The period name of the moment nowMicros (microseconds since 1970 UTC) for
// the PageEvent value mode: the local date ("%Y-%m-%d"), week ("%Y-%W"),
// month, year, the local time for OnTrigger, periodKey itself for Never, and
// the UTC seconds divided by intervalSeconds for Interval. False for a mode
// that is not one of these, an interval of 0 or less, or a moment the
// calendar cannot convert.
bool PeriodName(int32_t mode, int32_t intervalSeconds, std::u16string_view periodKey,
                int64_t nowMicros, std::u16string* name);

// The local time of nowMicros as "%Y-%m-%d#%H-%M-%S"; empty when it cannot
// be converted.
std::u16string LocalTimeName(int64_t nowMicros);

// A logbook file's name as clients see it: its path without the directory
// and ".KXL" (in any letter case).
std::u16string LogbookNameOfPath(std::u16string_view path);

// A logbook name is one path component and one table suffix: not empty,
// not "." or "..", without "/", "\\" or NUL.
bool IsValidLogbookName(std::u16string_view name);

}  // namespace kxls
