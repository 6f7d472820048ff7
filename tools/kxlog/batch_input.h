// What kxlog log reads from its arguments and from a batch file: local
// times, identifiers given as numbers, and the rows of a CSV batch; and the
// local times the tool prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kx/types.h"

namespace kxlog {

// A local time "YYYY-MM-DDTHH:MM[:SS[.fraction]]" (or with a blank for the
// "T", or a date alone) as a DATE, microseconds kept. No zone designator:
// the server takes time stamps as local time. False for anything else,
// including impossible dates and times.
bool ParseLocalTime(std::string_view text, DATE* date);

// A DATE as "YYYY-MM-DDTHH:MM:SS.mmm" (local time, rounded to the
// millisecond, which is what the server stores), the text ParseLocalTime
// reads back. False for a DATE outside the years 100 to 9999 or not finite.
bool FormatLocalTime(DATE date, std::string* text);

// A category or event written as a decimal number is its identifier
// (1 to 2147483647); anything else is a name.
std::optional<int32_t> AsIdentifier(std::string_view text);

// One entry of a batch, as its line gives it.
struct BatchRow {
  size_t line = 0;        // where the record begins, for messages
  std::string category;   // name or identifier, as written
  std::string event;
  DATE time = 0;          // 0: now
  std::string text;
  std::string param1;
  int32_t param2 = 0;
};

// The rows of a CSV batch whose header names the columns category, event,
// time, text, param1 and param2 in any order (names ignore case and
// surrounding blanks); category and event are required, a missing optional
// column leaves its values empty. An empty time is now, an empty param2 is
// 0. False with *error ("line N: ...") at the first malformed record, column
// or value; then *rows is incomplete.
bool ReadBatch(std::string_view csv, std::vector<BatchRow>* rows, std::string* error);

}  // namespace kxlog
