// The rules by which raw settings become the values the logbook uses. Kept
// apart from the loader so that each rule is tested alone.
#pragma once

#include <cstdint>
#include <string>

#include "config/logbook_settings.h"

namespace kxls {

// "days.hours:minutes:seconds" in seconds: the text (at most 99 units) is split
// at the first "." and then at each ":", each part a decimal number (no digits
// = 0). Saturates instead of overflowing.
int32_t ParsePageEventInterval(const std::u16string& text);

// A connection time-out in milliseconds as whole seconds, rounded up; 0 for
// values that are not above 0 (the caller then keeps its value).
int32_t TimeoutSecondsFromMs(int32_t ms);

// Whether ProjectType means single-station user tracking: its first six
// units equal "Single" ignoring case.
bool IsSingleStationProject(const std::u16string& projectType);

// Splits the log server's and the alarm server's "instance:database" values
// and sets s.DataServer (the instance part) and s.SqlDatabaseName. Returns
// false when both name the same database in the same instance: the caller
// reports that, the default name is then in place.
bool ApplyServerStore(const std::u16string& own, const std::u16string& alarm, bool useMachineName,
                      LogbookSettings* s);

}  // namespace kxls
