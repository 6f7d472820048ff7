// Dates are OLE Automation dates (days since 1899-12-30, fraction = time of
// day). Formatting in the two pattern dialects, the %-formatter and the ISO
// form; the day and month names in the configured language.
#pragma once

#include <cstdint>
#include <string>

#include "kx/calendar.h"
#include "kx/types.h"

namespace kxfmt {

// The calendar of DATEs is the platform's.
using kx::DateParts;
using kx::DateToParts;
using kx::DateFromParts;

// Now as a DATE, local (TZ) or UTC, through the clock seam (kx::Env).
DATE GetNowAsDate(bool utc);

// A local DATE converted to UTC by the time-zone rules of the process (TZ);
// false when the date cannot be converted.
bool LocalDateToUtc(DATE local, DATE* utc);

// Fills the name tables from the text server (groups -106..-109) in the
// registry's language; keeps the German defaults for what it does not get.
void LoadDateNames();
// Back to the built-in defaults (tests).
void ResetDateNames();

// Formats date by pattern. dialect false: "m" month, "n" minute, "h" hour
// (12-hour with a designator "AM/PM", "am/pm", "A/P", "a/p"); dialect true:
// "M" month, "m" minute, "H" 24-hour, "h" 12-hour, "t" designator, "f"
// fractions, "#key#" patterns from the text server. lcid 0 = the registry's.
// Returns false (out untouched) when the date cannot be converted.
bool FormatDateTime(DATE date, const std::u16string& pattern, std::u16string* out, bool dialect,
                    LCID lcid);

// The %-formatter ("%C-%O-%D", widths of two digits).
std::u16string FormatCTime(const std::u16string& pattern, DATE date);

// "yyyy-mm-ddThh:mm:ss.mmm"; empty when the date cannot be converted.
std::u16string FormatIsoDateTime(DATE date, bool utc);

}  // namespace kxfmt
