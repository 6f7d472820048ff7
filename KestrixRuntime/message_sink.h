// The controller's message sink: every report becomes one UTF-8 line
//
//   HH:MM:SS.mmm <component> <kind> level=<n> code=0x<8 hex digits> <text>
//
// local time with milliseconds; component "-" when empty; kind "trace",
// "message", "coded", or "withdrawn" for a coded message whose code has bit
// 31 cleared and whose text is "---". Traces and plain messages carry code 0,
// traces level 0. Line breaks inside the text become blanks, trailing ones
// are dropped.
//
// The line goes to the file named by $KX_MESSAGE_LOG (appended, created if
// missing, never through a symbolic link) or to standard error. Each line is
// a single write() on a descriptor opened with O_APPEND, so lines of
// concurrent reporters never interleave.
#pragma once

#include <string>
#include <string_view>

#include "kx/types.h"

namespace kxrt {

enum class ReportKind { kTrace, kMessage, kCoded };

// The line without its newline, at the given wall-clock time.
std::string FormatReportLine(int64_t nowMicros, std::u16string_view component, ReportKind kind,
                             LONG level, LONG code, std::u16string_view text);

// Formats with the current time and writes the line.
void WriteReport(std::u16string_view component, ReportKind kind, LONG level, LONG code,
                 std::u16string_view text);

}  // namespace kxrt
