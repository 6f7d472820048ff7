// Times, CSV fields and tables of kxlog's listings.
#include "output_format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>

#include "batch_input.h"
#include "kx/calendar.h"

namespace kxlog {
namespace {

// Display width in code points (enough for aligning names and texts).
size_t Width(const std::string& s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (C3 A9) adds 1 and
  // ASCII adds 1 per byte.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A field as a terminal may show it: control characters (C0, DEL and C1)
// written as escapes, so that a text cannot move the cursor, recolour the
// terminal or break the table's lines.
std::string Shown(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // 0x100 lies outside any byte value and marks "no control found": the byte is copied as it is.
    unsigned code = 0x100;  // none
    if (c < 0x20 || c == 0x7F) {
      code = c;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // C2 80..C2 9F is the UTF-8 form of the C1 controls; both bytes are consumed and the second
      // one's value is escaped, so C2 85 becomes "\x85".
      code = static_cast<unsigned char>(s[++i]);  // U+0080..U+009F
    }
    // Marks that reorder or break the line (bidirectional overrides and
    // isolates, line and paragraph separators) could make a text read as
    // another; they are shown as their code points.
    if (code == 0x100 && c == 0xE2 && i + 2 < s.size()) {
      const unsigned u = 0x2000 | (static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6 |
                         (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      const bool valid = (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
                         (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
      if (valid && (u == 0x200E || u == 0x200F || (u >= 0x2028 && u <= 0x202E) ||
                    (u >= 0x2066 && u <= 0x2069))) {
        char esc[12];
        std::snprintf(esc, sizeof esc, "\\u%04x", u);
        out += esc;
        // Steps over both continuation bytes, which the escape already stands for.
        i += 2;
        continue;
      }
    }
    if (code == 0x100) {
      out += s[i];
    } else if (code == '\n') {
      out += "\\n";
    } else if (code == '\r') {
      out += "\\r";
    } else if (code == '\t') {
      out += "\\t";
    } else {
      char esc[8];
      // Any other control, such as ESC (0x1B), becomes "\x1b".
      std::snprintf(esc, sizeof esc, "\\x%02x", code);
      out += esc;
    }
  }
  return out;
}

}  // namespace

namespace {

// The seconds of a relative span ("-2h", "-30m", "-1d", "-45s", "-1w");
// false for anything else.
bool SpanSeconds(const std::string& text, double* seconds) {
  // The shortest accepted span is a minus, one digit and a unit.
  if (text.size() < 3 || text[0] != '-') return false;
  char* end = nullptr;
  const double n = std::strtod(text.c_str() + 1, &end);
  // strtod must stop on exactly one unit character, so "-2hx" and "-2" fail; n < 0 rejects a
  // second minus as in "--2h". "-1.5h" gives 1.5 * 3600 = 5400 seconds.
  if (!end || end[0] == 0 || end[1] != 0 || n < 0) return false;
  switch (*end) {
    case 's': *seconds = n; break;
    case 'm': *seconds = n * 60; break;
    case 'h': *seconds = n * 3600; break;
    case 'd': *seconds = n * 86400; break;
    case 'w': *seconds = n * 7 * 86400; break;
    default: return false;
  }
  return true;
}

constexpr const char* kNoTime =
    "is no local time YYYY-MM-DDTHH:MM[:SS], relative span (-2h, -1d) or day word "
    "(now, today, yesterday, tomorrow)";

// The moment a span back from now or a word stands for; false for other text.
bool MomentOf(const std::string& text, time_t* moment) {
  const time_t now = std::time(nullptr);
  double seconds = 0;
  if (SpanSeconds(text, &seconds)) {
    *moment = now - static_cast<time_t>(seconds);
    return true;
  }
  if (text == "now") {
    *moment = now;
    return true;
  }
  int days;
  if (text == "yesterday") {
    days = -1;
  } else if (text == "today") {
    days = 0;
  } else if (text == "tomorrow") {
    days = 1;
  } else {
    return false;
  }
  // Local midnight, found by the calendar: a day need not be 24 hours long.
  struct tm t;
  localtime_r(&now, &t);
  // tm_mday may become 0 or 32 here; mktime carries it into the neighbouring month, and tm_isdst =
  // -1 lets it choose the offset that holds at that midnight.
  t.tm_mday += days;
  t.tm_hour = t.tm_min = t.tm_sec = 0;
  t.tm_isdst = -1;
  *moment = std::mktime(&t);
  // mktime returns -1 when the time cannot be represented.
  return *moment != static_cast<time_t>(-1);
}

}  // namespace

bool ParseWhen(const std::string& text, DATE* date, std::string* why) {
  time_t moment = 0;
  // Words and spans are printed as local text and parsed again, so they reach DATE by the same
  // path as typed times.
  if (MomentOf(text, &moment)) {
    struct tm t;
    localtime_r(&moment, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &t);
    return ParseLocalTime(buf, date);
  }
  // A leading minus with at least three characters that SpanSeconds rejected is refused here
  // rather than read as a local time.
  if ((text.size() >= 3 && text[0] == '-') || !ParseLocalTime(text, date)) {
    *why = kNoTime;
    return false;
  }
  *why = SkippedLocalTime(*date);
  return why->empty();
}

bool WhenForServer(const std::string& text, std::string* iso, std::string* why) {
  time_t moment = 0;
  // Words and spans are sent as UTC with a trailing Z; typed local times go through IsoOf without
  // the SkippedLocalTime check that ParseWhen makes.
  if (MomentOf(text, &moment)) {
    struct tm t;
    gmtime_r(&moment, &t);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t);
    *iso = buf;
    return true;
  }
  DATE date = 0;
  if (!ParseLocalTime(text, &date)) {
    *why = kNoTime;
    return false;
  }
  *iso = IsoOf(date);
  return true;
}

std::string IsoOf(DATE date) {
  // DATE counts days as a fraction; rounding half away from zero gives whole milliseconds.
  const int64_t ms = static_cast<int64_t>(date * 86400000.0 + (date >= 0 ? 0.5 : -0.5));
  int64_t days = ms / 86400000, rest = ms % 86400000;
  // Division truncates toward zero, so negative values are floored by hand: -0.25 days gives ms =
  // -21600000, then rest = 64800000 and days = -1, which is 18:00 on the day before.
  if (rest < 0) {
    rest += 86400000;
    --days;
  }
  int64_t y;
  int m, d;
  // The day count is shifted by kx::kUnixEpochDate before CivilFromDays turns it into year, month
  // and day.
  kx::CivilFromDays(days - kx::kUnixEpochDate, &y, &m, &d);
  char buf[128];
  std::snprintf(buf, sizeof buf, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lld",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return buf;
}

std::string CsvField(const std::string& s) {
  // A field is quoted only when it holds a comma, quote, CR or LF, and inner quotes are doubled:
  // a"b becomes "a""b".
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

bool ParseListingOptions(const std::string& fromText, const std::string& toText,
                         const std::string& format, DATE* from, DATE* to, std::string* error) {
  *from = *to = 0;
  std::string why;
  if (!fromText.empty() && !ParseWhen(fromText, from, &why)) {
    *error = "--from " + fromText + " " + why;
  } else if (!toText.empty() && !ParseWhen(toText, to, &why)) {
    *error = "--to " + toText + " " + why;
  } else if (format != "table" && format != "csv" && format != "json") {
    *error = "--format must be table, csv or json";
  } else if (*from != 0 && *to != 0 && *from > *to) {
    *error = "--from " + fromText + " is after --to " + toText + ": the range holds nothing";
  } else {
    return true;
  }
  return false;
}

void PrintTable(const std::vector<std::string>& header,
                const std::vector<std::vector<std::string>>& rows, const std::string& format) {
  // Every row is at hand: all of them size the columns.
  TableWriter writer(header, format, std::cout, rows.size());
  for (const auto& row : rows) writer.Add(row);
}

TableWriter::TableWriter(std::vector<std::string> header, std::string format, std::ostream& out,
                         size_t widthRows)
    : header_(std::move(header)), csv_(format == "csv"), out_(out), widthRows_(widthRows) {
  widths_.resize(header_.size());
  for (size_t i = 0; i < header_.size(); ++i) widths_[i] = Width(header_[i]);
}

void TableWriter::Line(const std::vector<std::string>& fields) {
  std::string line;
  if (csv_) {
    for (size_t i = 0; i < fields.size(); ++i) line += (i ? "," : "") + CsvField(fields[i]);
    // CSV lines end in CRLF.
    out_ << line << "\r\n";
    return;
  }
  for (size_t i = 0; i < fields.size(); ++i) {
    line += fields[i];
    if (i + 1 < fields.size()) {
      const size_t w = Width(fields[i]);
      if (i < widths_.size() && w > widths_[i]) widths_[i] = w;
      // Every field but the last is padded to its column width plus two spaces: width 5 and "abc"
      // give 5 - 3 + 2 = 4 spaces. A wider field widens the column for later lines only, and
      // fields beyond the header's columns get two spaces.
      line += std::string((i < widths_.size() ? widths_[i] : w) - w + 2, ' ');
    }
  }
  out_ << line << "\n";
}

void TableWriter::Add(const std::vector<std::string>& row) {
  // CSV rows are written at once, header first, and are not passed through Shown.
  if (csv_) {
    if (!started_) Line(header_);
    started_ = true;
    Line(row);
    return;
  }
  std::vector<std::string> shown;
  shown.reserve(row.size());
  for (const std::string& field : row) shown.push_back(Shown(field));
  // After the first flush, rows print at once with the widths found so far.
  if (started_) {
    Line(shown);
    return;
  }
  for (size_t i = 0; i < shown.size() && i < widths_.size(); ++i) {
    widths_[i] = std::max(widths_[i], Width(shown[i]));
  }
  held_.push_back(std::move(shown));
  // Rows are held until widthRows_ of them have sized the columns; with widthRows_ 0 the first row
  // flushes at once.
  if (held_.size() >= widthRows_) Flush();
}

void TableWriter::Flush() {
  // The header is written once, before the first held row; held rows are written only when a call
  // reaches here.
  if (!started_) Line(header_);
  started_ = true;
  for (const auto& row : held_) Line(row);
  held_.clear();
  out_.flush();
}

}  // namespace kxlog
