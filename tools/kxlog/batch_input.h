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

// Where the local time zone skips the local time date (the hour daylight
// saving time begins, in most zones), the words that say so; empty where
// the time exists here. A time that occurs twice (the hour daylight saving
// time ends) exists: the server takes it as the second, standard time.
std::string SkippedLocalTime(DATE date);

// ParseLocalTime of a time given for an entry, which must also exist here;
// false with the words that follow the value in a message ("is no local
// time ...", or SkippedLocalTime's).
bool ParseExistingLocalTime(std::string_view text, DATE* date, std::string* why);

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

// How the bytes of a batch are read as text: UTF-8, or a single-byte code
// page of files written on Windows.
enum class BatchEncoding { kUtf8, kCp1252, kLatin1 };

// "utf-8", "cp1252" or "latin1" (also "utf8", "windows-1252",
// "iso-8859-1"; case ignored); false for any other name.
bool ParseBatchEncoding(std::string_view name, BatchEncoding* encoding);

// The bytes of a batch as UTF-8 text: converted from a code page, or, for
// UTF-8, taken as they are once every byte is checked. A byte that is no
// UTF-8 is refused rather than stored as a replacement character: false
// with *error ("line N: byte M (0xHH) is no UTF-8...", M counted from 1 within the line, as
// the CSV reader counts lines).
bool BatchText(std::string_view bytes, BatchEncoding encoding, std::string* text,
               std::string* error);

// The rows of a CSV batch whose header names the columns category, event,
// time, text, param1 and param2 in any order (names ignore case and
// surrounding blanks); category and event are required, a missing optional
// column leaves its values empty. An empty time is now, an empty param2 is
// 0. False with *error ("line N: ...") at the first malformed record, column
// or value; then *rows is incomplete.
bool ReadBatch(std::string_view csv, std::vector<BatchRow>* rows, std::string* error);

}  // namespace kxlog
