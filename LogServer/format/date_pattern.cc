// The pattern formatter. A pattern is walked once; runs of a pattern letter
// are written by their length, everything else is copied. Dialect false is
// the older one (m month, n minute, an AM/PM designator); dialect true has
// M month, m minute, H/h, t, f and "#key#" patterns from the text server.
#include "format/date_time.h"

#include <string_view>

#include "format/date_names.h"
#include "format/date_text_source.h"
#include "kx/utf.h"

namespace kxfmt {
namespace {

// A "#key#" answer is a pattern that may hold references again. A text that
// refers to itself must end: answers are expanded to this depth, and one
// call resolves at most kMaxReferences references (each costs a controller
// and a query). A reference past either limit is copied like one without a
// text server.
constexpr int kMaxReferenceDepth = 3;
constexpr int kMaxReferences = 64;
constexpr size_t kMaxKeyUnits = 19;

constexpr std::u16string_view kDesignators[] = {u"AM/PM", u"am/pm", u"A/P", u"a/p"};
constexpr std::u16string_view kLongTimeKeys[] = {u"@ShortTime", u"@LongTime",
                                                 u"@UserDefinedTime"};

bool IsRunLetter(char16_t c) {
  switch (c) {
    case u'd': case u'f': case u'h': case u'H': case u'm': case u'M':
    case u'n': case u's': case u't': case u'y': case u'z':
      return true;
    default:
      return false;
  }
}

void AppendNumber(std::u16string* out, int64_t value, int minDigits) {
  char16_t digits[24];
  int n = 0;
  uint64_t v = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
  do {
    digits[n++] = static_cast<char16_t>(u'0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n < minDigits) digits[n++] = u'0';
  if (value < 0) out->push_back(u'-');
  while (n > 0) out->push_back(digits[--n]);
}

// The first designator in order of preference; only dialect false has one.
struct Designator {
  size_t pos = std::u16string_view::npos;
  size_t length = 0;
  std::u16string_view replacement;
};

Designator FindDesignator(std::u16string_view pattern, bool pm) {
  Designator d;
  if (pattern.find_first_of(u"Aa") == std::u16string_view::npos) return d;
  for (std::u16string_view candidate : kDesignators) {
    size_t pos = pattern.find(candidate);
    if (pos == std::u16string_view::npos) continue;
    d.pos = pos;
    d.length = candidate.size();
    const size_t slash = candidate.find(u'/');
    d.replacement = pm ? candidate.substr(slash + 1) : candidate.substr(0, slash);
    return d;
  }
  return d;
}

class PatternWriter {
 public:
  PatternWriter(const DateParts& parts, bool dialect, LCID lcid)
      : parts_(parts), dialect_(dialect), lcid_(lcid) {
    const int64_t seconds = parts.micros / 1000000;
    hour_ = static_cast<int>(seconds / 3600);
    minute_ = static_cast<int>(seconds / 60 % 60);
    second_ = static_cast<int>(seconds % 60);
    // Rounded to the nearest millisecond without carrying into the seconds:
    // 59.9996 s is second 59, millisecond 0.
    millis_ = static_cast<int>(((parts.micros % 1000000) + 500) / 1000 % 1000);
  }

  void Write(std::u16string_view pattern, int depth, std::u16string* out) {
    Designator designator;
    if (!dialect_) designator = FindDesignator(pattern, hour_ >= 12);
    const bool twelveHour = dialect_ || designator.length != 0;
    const size_t n = pattern.size();
    size_t i = 0;
    while (i < n) {
      const char16_t c = pattern[i];
      if (i == designator.pos) {
        out->append(designator.replacement);
        i += designator.length;
      } else if (IsRunLetter(c)) {
        size_t j = i + 1;
        while (j < n && pattern[j] == c) ++j;
        WriteRun(c, j - i, twelveHour, out);
        i = j;
      } else if (c == u'\\') {
        if (i + 1 < n) out->push_back(pattern[i + 1]);  // a trailing "\" is dropped
        i += 2;
      } else if (c == u'#' && dialect_ && WriteReference(pattern, i, depth, out)) {
        // i moved past the closing "#"
      } else {
        out->push_back(c);
        ++i;
      }
    }
  }

 private:
  // "#key#" at pattern[*i]; false leaves the "#" to be copied literally.
  bool WriteReference(std::u16string_view pattern, size_t& i, int depth, std::u16string* out) {
    if (depth >= kMaxReferenceDepth || references_ >= kMaxReferences) return false;
    const std::u16string_view window = pattern.substr(i + 1, kMaxKeyUnits + 1);
    const size_t close = window.find(u'#');
    if (close == std::u16string_view::npos) return false;
    const std::u16string_view key = window.substr(0, close);
    ++references_;
    kx::ComPtr<IKXTextServer> server = OpenTextServer();
    if (!server) return false;
    if (lcid_ == 0) lcid_ = ConfiguredLanguage();
    LONG group = -113;
    for (std::u16string_view k : kLongTimeKeys) {
      if (kx::EqualsIgnoreCase(key, k)) group = -114;
    }
    const std::u16string answer = QueryGroupText(server.get(), lcid_, key, group);
    server.Reset();
    if (answer.empty()) {
      out->push_back(u'#');
      out->append(key);
      out->push_back(u'#');
    } else {
      Write(answer, depth + 1, out);
    }
    i += close + 2;
    return true;
  }

  void WriteRun(char16_t letter, size_t count, bool twelveHour, std::u16string* out) {
    if (!WriteField(letter, count, twelveHour, out)) out->append(count, letter);
  }

  // False when the table has nothing for this letter and length.
  bool WriteField(char16_t letter, size_t count, bool twelveHour, std::u16string* out) {
    switch (letter) {
      case u'd':
        if (count <= 2) return Number(parts_.day, count, out);
        if (count == 3) return Name(DateNameTable::kShortDay, parts_.dayOfWeek, out);
        if (count == 4) return Name(DateNameTable::kLongDay, parts_.dayOfWeek, out);
        return false;
      case u'm':
        return dialect_ ? Number(minute_, count, out) : Month(count, out);
      case u'M':
        return dialect_ && Month(count, out);
      case u'n':
        return !dialect_ && Number(minute_, count, out);
      case u'h': {
        int hour = hour_;
        if (twelveHour) {
          if (hour > 12) hour -= 12;
          if (hour == 0) hour = 12;
        }
        return Number(hour, count, out);
      }
      case u'H':
        return dialect_ && Number(hour_, count, out);
      case u's':
        return Number(second_, count, out);
      case u'y':
        if (count <= 2) return Number(parts_.year % 100, count, out);
        if (count == 4) AppendNumber(out, parts_.year, 4);
        return count == 4;
      case u't':
        if (!dialect_ || count > 2) return false;
        out->append(hour_ >= 12 ? u"PM" : u"AM", count);
        return true;
      case u'f':
        if (!dialect_) return false;
        if (count == 1) AppendNumber(out, (millis_ + 50) / 100, 1);
        if (count == 2) AppendNumber(out, (millis_ + 5) / 10, 2);
        if (count == 3) AppendNumber(out, millis_, 3);
        return count <= 3;
      default:
        return false;
    }
  }

  bool Month(size_t count, std::u16string* out) {
    if (count <= 2) return Number(parts_.month, count, out);
    if (count == 3) return Name(DateNameTable::kShortMonth, parts_.month, out);
    if (count == 4) return Name(DateNameTable::kLongMonth, parts_.month, out);
    return false;
  }

  // Runs of one ("%d") and two ("%02d"); longer ones are not fields.
  static bool Number(int64_t value, size_t count, std::u16string* out) {
    if (count > 2) return false;
    AppendNumber(out, value, static_cast<int>(count));
    return true;
  }
  static bool Name(DateNameTable table, int index, std::u16string* out) {
    out->append(GetDateName(table, index));
    return true;
  }

  const DateParts parts_;
  const bool dialect_;
  LCID lcid_;  // resolved from the registry at the first reference
  int hour_, minute_, second_, millis_;
  int references_ = 0;
};

}  // namespace

// The time of day is truncated to the second, as converting date - 0.5 s
// with rounding to the nearest second would give, and that for negative
// dates too (there the half-second shift would move the wrong way, the
// fraction counting forward).
bool FormatDateTime(DATE date, const std::u16string& pattern, std::u16string* out, bool dialect,
                    LCID lcid) {
  DateParts parts;
  if (!DateToParts(date, &parts)) return false;
  std::u16string text;
  PatternWriter(parts, dialect, lcid).Write(pattern, 0, &text);
  *out = std::move(text);
  return true;
}

}  // namespace kxfmt
