// The %-formatter. Its fields are pieces of the classic C time text
// "Www Mmm dd hh:mm:ss yyyy" of the DATE read as UTC: numbers keep their
// last w characters, names their first w. The time value is 64 bits wide,
// so years past 2038 work; times not after 1970-01-01 00:00:00 give nothing.
#include <cstdio>
#include <string>

#include "format/date_time.h"
#include "kx/calendar.h"
#include "kx/utf.h"

namespace kxfmt {
namespace {

constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Field {
  std::string text;
  size_t defaultWidth;
  size_t maxWidth;
  bool keepLast;  // numbers: the last w characters; names: the first w
};

std::string Printf(const char* format, int value) {
  char buf[32];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

}  // namespace

std::u16string FormatCTime(const std::u16string& pattern, DATE date) {
  DateParts check;
  if (!DateToParts(date, &check)) return {};
  const int64_t t = static_cast<int64_t>((date - static_cast<double>(kx::kUnixEpochDate)) * 86400.0 + 0.5);
  if (t <= 0) return {};
  DateParts day;
  if (!DateToParts(static_cast<double>(kx::kUnixEpochDate + t / 86400), &day)) return {};
  const int seconds = static_cast<int>(t % 86400);
  const int hour = seconds / 3600;

  std::u16string out;
  const size_t n = pattern.size();
  size_t i = 0;
  while (i < n) {
    if (pattern[i] != u'%') {
      out.push_back(pattern[i++]);
      continue;
    }
    size_t j = i + 1;
    size_t width = 0;
    bool hasWidth = false;
    if (j + 1 < n && kx::IsAsciiDigit(pattern[j]) && kx::IsAsciiDigit(pattern[j + 1])) {
      width = static_cast<size_t>((pattern[j] - u'0') * 10 + (pattern[j + 1] - u'0'));
      hasWidth = true;
      j += 2;
    }
    if (j >= n) break;  // "%" without a letter at the end: nothing
    const char16_t letter = pattern[j];
    i = j + 1;

    Field f;
    switch (letter) {
      case u'C': f = {std::to_string(day.year), 4, 4, true}; break;
      case u'Y': f = {std::to_string(day.year), 2, 2, true}; break;
      case u'D': f = {Printf("%2d", day.day), 2, 2, true}; break;
      case u'H': f = {Printf("%02d", hour <= 12 ? hour : hour - 12), 2, 2, true}; break;
      case u'T': f = {Printf("%02d", hour), 2, 2, true}; break;
      case u'I': f = {Printf("%02d", seconds / 60 % 60), 2, 2, true}; break;
      case u'S': f = {Printf("%02d", seconds % 60), 2, 2, true}; break;
      case u'M': f = {kMonthNames[day.month - 1], 3, 3, false}; break;
      case u'W': f = {kDayNames[day.dayOfWeek], 3, 3, false}; break;
      case u'O': f = {Printf("%02d", day.month), 2, 2, true}; break;
      case u'P': f = {hour < 13 ? "AM" : "PM", 2, 2, false}; break;
      case u'Z': f = {"MEZ", 3, 3, false}; break;
      default:
        out.append(hasWidth ? width : 4, u' ');
        continue;
    }
    size_t w = hasWidth ? width : f.defaultWidth;
    if (w > f.maxWidth) w = f.maxWidth;
    if (w > f.text.size()) w = f.text.size();
    const std::string piece =
        f.keepLast ? f.text.substr(f.text.size() - w) : f.text.substr(0, w);
    out.append(piece.begin(), piece.end());
  }
  return out;
}

}  // namespace kxfmt
