/*
 * Reads what a kxlog batch supplies: local times as DATE day counts with a time fraction, numeric
 * identifiers, encoding names, bytes turned into UTF-8, and the rows of a CSV batch. ReadBatch
 * drives the rest: it maps the header to column indices, then moves each record's fields into a
 * BatchRow. Each row's time is checked by ParseExistingLocalTime, which runs ParseLocalTime and
 * then SkippedLocalTime, and its param2 by from_chars. Failing functions stop at the first error
 * and, except for the time helpers, write a message that At prefixes with "line N: ".
 */
#include "batch_input.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

#include "csv_reader.h"
#include "kx/calendar.h"
#include "kx/utf.h"

namespace kxlog {
namespace {

// Only blanks and tabs are trimmed; a CR or other whitespace stays.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// n decimal digits at pos.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// m must be 1 to 12; ParseLocalTime checks the month before it calls this, so the table is never
// indexed out of range.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// kColumns sizes kColumnNames and ReadBatch's index array; the enumerator order must match the
// names.
enum Column { kCategory, kEvent, kTime, kText, kParam1, kParam2, kColumns };
constexpr std::array<const char*, kColumns> kColumnNames = {"category", "event",  "time",
                                                             "text",     "param1", "param2"};

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string At(size_t line) { return "line " + std::to_string(line) + ": "; }

}  // namespace

// The date takes the first ten characters. After that comes an optional separator, HH:MM, optional
// :SS and an optional fraction. The range checks run once everything is parsed.
bool ParseLocalTime(std::string_view t, DATE* date) {
  int year, month, day, hour = 0, minute = 0, second = 0;
  int64_t micros = 0;
  if (!Digits(t, 0, 4, &year) || t.size() < 10 || t[4] != '-' || !Digits(t, 5, 2, &month) ||
      t[7] != '-' || !Digits(t, 8, 2, &day)) {
    return false;
  }
  size_t p = 10;
  if (p < t.size()) {
    if (t[p] != 'T' && t[p] != 't' && t[p] != ' ') return false;
    ++p;
    // Digits checks the hour's bounds; p + 2 >= size then rejects an hour with nothing after it
    // before t[p + 2] is read.
    if (!Digits(t, p, 2, &hour) || p + 2 >= t.size() || t[p + 2] != ':' ||
        !Digits(t, p + 3, 2, &minute)) {
      return false;
    }
    p += 5;
    if (p < t.size()) {
      if (t[p] != ':' || !Digits(t, p + 1, 2, &second)) return false;
      p += 3;
    }
    if (p < t.size()) {
      if (t[p] != '.' && t[p] != ',') return false;
      if (++p >= t.size()) return false;
      // The first fraction digit is worth 100000 µs, so ".5" gives 500000; from the seventh digit
      // on, scale has reached 0.
      int64_t scale = 100000;
      for (; p < t.size(); ++p) {
        if (t[p] < '0' || t[p] > '9') return false;
        micros += (t[p] - '0') * scale;  // digits past the microsecond add 0
        scale /= 10;
      }
    }
  }
  // Years 100 to 9999: the range a DATE converts to and from.
  if (year < 100 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
      hour > 23 || minute > 59 || second > 59) {
    return false;
  }
  const double days =
      static_cast<double>(kx::DaysFromCivil(year, month, day) + kx::kUnixEpochDate);
  // The fraction of a day, for example 12:00 as 43200e6 / 86400e6 = 0.5.
  const double fraction =
      static_cast<double>((hour * 3600 + minute * 60 + second) * int64_t{1000000} + micros) /
      86400e6;
  // Before 1899-12-30 a DATE counts the day backwards and its time forwards.
  const DATE result = days >= 0 ? days + fraction : days - fraction;
  if (result == 0) return false;  // the server would store it as now
  *date = result;
  return true;
}

// Treats the local fields as UTC seconds. For the offsets in force a day before and a day after,
// asUtc - offset is the moment that would show this local time. If localtime_r reports that same
// offset there, the time exists. Times before 1900 and failed lookups count as existing.
std::string SkippedLocalTime(DATE date) {
  if (!std::isfinite(date) || date < 0) return {};  // no zone rules before 1900 to speak of
  // The local time read as if it were UTC; it exists where one of the
  // offsets that hold a day before or after maps a moment onto it.
  const int64_t millis = std::llround((date - kx::kUnixEpochDate) * 86400e3);
  // FloorDiv rounds toward negative infinity, so milliseconds are dropped correctly before 1970
  // too.
  const int64_t asUtc = kx::FloorDiv(millis, 1000);  // 02:59:59.999 is still 02:59
  auto offsetAt = [](int64_t t, int64_t* offset) {
    const time_t probe = static_cast<time_t>(t);
    struct tm local;
    if (!localtime_r(&probe, &local)) return false;
    *offset = local.tm_gmtoff;
    return true;
  };
  int64_t before = 0, after = 0;
  if (!offsetAt(asUtc - 86400, &before) || !offsetAt(asUtc + 86400, &after)) return {};
  for (int64_t offset : {before, after}) {
    int64_t there = 0;
    if (offsetAt(asUtc - offset, &there) && there == offset) return {};
  }
  return "does not exist in this time zone: the clocks skip it (daylight saving time begins)";
}

// *date is written even when the time is skipped and false is returned; on success *why is empty.
bool ParseExistingLocalTime(std::string_view text, DATE* date, std::string* why) {
  if (!ParseLocalTime(text, date)) {
    *why = "is no local time YYYY-MM-DDTHH:MM:SS[.fff]";
    return false;
  }
  *why = SkippedLocalTime(*date);
  return why->empty();
}

bool FormatLocalTime(DATE date, std::string* text) {
  // The DATE range of the years 100 to 9999.
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  // Before 1899-12-30 the day counts backwards and the time forwards: the
  // whole part is the day either way, the fraction's size the time.
  const double day = std::trunc(date);
  // For example, -1.25 gives day -1 and 21600000 ms, which is 06:00:00.000.
  int64_t millis = std::llround(std::fabs(date - day) * 86400e3);
  int64_t days = static_cast<int64_t>(day) - kx::kUnixEpochDate;
  // A fraction just below 1 rounds to 86400000 ms; it moves to 00:00 of the next day, which the y
  // > 9999 check below may then reject.
  if (millis >= 86400000) {  // rounded up to the next midnight
    millis -= 86400000;
    ++days;
  }
  int64_t y;
  int m, d;
  kx::CivilFromDays(days, &y, &m, &d);
  if (y > 9999) return false;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", static_cast<int>(y), m, d,
                static_cast<int>(millis / 3600000), static_cast<int>(millis / 60000 % 60),
                static_cast<int>(millis / 1000 % 60), static_cast<int>(millis % 1000));
  *text = buf;
  return true;
}

// Only ASCII digits after trimming: a sign or inner blank gives a name, leading zeros are allowed
// ("007" is 7), and 0 is rejected. A string too long for int64_t makes from_chars fail.
std::optional<int32_t> AsIdentifier(std::string_view text) {
  text = Trim(text);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < 1 ||
      v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(v);
}

bool ParseBatchEncoding(std::string_view name, BatchEncoding* encoding) {
  struct Name {
    const char* name;
    BatchEncoding encoding;
  };
  static constexpr Name kNames[] = {
      {"utf-8", BatchEncoding::kUtf8},         {"utf8", BatchEncoding::kUtf8},
      {"cp1252", BatchEncoding::kCp1252},      {"windows-1252", BatchEncoding::kCp1252},
      {"latin1", BatchEncoding::kLatin1},      {"iso-8859-1", BatchEncoding::kLatin1},
  };
  for (const Name& n : kNames) {
    // The comma expression stores the encoding, then returns true; the first matching name wins.
    if (EqualsAsciiIgnoreCase(name, n.name)) return *encoding = n.encoding, true;
  }
  return false;
}

bool BatchText(std::string_view bytes, BatchEncoding encoding, std::string* text,
               std::string* error) {
  // The code pages map every byte and never fail; only UTF-8 is checked.
  switch (encoding) {
    case BatchEncoding::kCp1252:
      *text = kx::Cp1252ToUtf8(bytes);
      return true;
    case BatchEncoding::kLatin1:
      *text = kx::Latin1ToUtf8(bytes);
      return true;
    case BatchEncoding::kUtf8:
      break;
  }
  const size_t at = kx::InvalidUtf8At(bytes);
  if (at == std::string_view::npos) {
    text->assign(bytes);
    return true;
  }
  // Lines end as the CSV reader ends them: CR LF, LF or CR.
  size_t line = 1, lineStart = 0;
  for (size_t i = 0; i < at; ++i) {
    if (bytes[i] == '\n' || (bytes[i] == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n'))) {
      ++line;
      lineStart = i + 1;
    }
  }
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned char>(bytes[at]));
  *error = At(line) + "byte " + std::to_string(at - lineStart + 1) + " (" + byte +
           ") is no UTF-8; nothing written (--encoding cp1252 or latin1 reads a file "
           "written in such a code page)";
  return false;
}

bool ReadBatch(std::string_view csv, std::vector<BatchRow>* rows, std::string* error) {
  // Cleared first, so on failure *rows holds only the rows before the error.
  rows->clear();
  CsvReader reader(csv);
  CsvRecord record;
  if (!reader.Next(&record)) {
    *error = reader.error().empty() ? "the batch has no header line" : reader.error();
    return false;
  }
  std::array<int, kColumns> index;
  index.fill(-1);
  for (size_t i = 0; i < record.fields.size(); ++i) {
    const std::string_view name = Trim(record.fields[i]);
    int column = -1;
    // An unknown trimmed header name fails, and so does a name given twice.
    for (int c = 0; c < kColumns; ++c) {
      if (EqualsAsciiIgnoreCase(name, kColumnNames[c])) column = c;
    }
    if (column < 0) {
      *error = At(record.line) + "unknown column \"" + std::string(name) +
               "\"; the columns are category, event, time, text, param1, param2";
      return false;
    }
    if (index[column] >= 0) {
      *error = At(record.line) + "column " + kColumnNames[column] + " is named twice";
      return false;
    }
    index[column] = static_cast<int>(i);
  }
  for (int required : {kCategory, kEvent}) {
    if (index[required] < 0) {
      *error = At(record.line) + "the header names no " + kColumnNames[required] + " column";
      return false;
    }
  }

  while (reader.Next(&record)) {
    // Moves the field out of the record, so each column is read once per record; an absent
    // optional column gives an empty string.
    auto field = [&](Column c) {
      return index[c] < 0 ? std::string() : std::move(record.fields[index[c]]);
    };
    BatchRow row;
    row.line = record.line;
    row.category = field(kCategory);
    row.event = field(kEvent);
    row.text = field(kText);
    row.param1 = field(kParam1);
    // Kept as locals because the Trim views below point into them.
    const std::string timeField = field(kTime), param2Field = field(kParam2);
    // Category and event must not be blank, but they are stored untrimmed.
    if (Trim(row.category).empty() || Trim(row.event).empty()) {
      *error = At(row.line) + (Trim(row.category).empty() ? "no category" : "no event");
      return false;
    }
    const std::string_view time = Trim(timeField);
    // An empty time leaves row.time at 0, which BatchRow reads as now.
    if (std::string why; !time.empty() && !ParseExistingLocalTime(time, &row.time, &why)) {
      *error = At(row.line) + "time \"" + std::string(time) + "\" " + why;
      return false;
    }
    const std::string_view param2 = Trim(param2Field);
    if (!param2.empty()) {
      // from_chars into int32_t accepts a leading '-' but not '+', and overflow is an error.
      auto [end, ec] = std::from_chars(param2.data(), param2.data() + param2.size(), row.param2);
      if (ec != std::errc() || end != param2.data() + param2.size()) {
        *error = At(row.line) + "param2 \"" + std::string(param2) + "\" is no 32-bit integer";
        return false;
      }
    }
    rows->push_back(std::move(row));
  }
  // Next also returns false on a malformed record; only the reader's error tells that apart from
  // the end of input.
  if (!reader.error().empty()) {
    *error = reader.error();
    return false;
  }
  return true;
}

}  // namespace kxlog
