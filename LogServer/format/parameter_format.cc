// The conversion letters of file-name templates.
//
// A reference's format part is text from the configuration. The letters
// were defined as printf conversions with the format part spliced into the
// format, so the format part is parsed into flags, width and precision
// (bounded) and the format handed to snprintf is rebuilt from those pieces;
// strings and binary numbers are padded here, since the C library neither
// zero-pads "%s" nor writes base 2.
#include "format/parameter_format.h"

#include <cmath>
#include <cstdio>
#include <string>

#include "format/date_time.h"
#include "kx/utf.h"
#include "resources/resources.h"
#include "runtime/reporting.h"

namespace kxfmt {
namespace {

constexpr uint32_t kMsgTypesIncompatible = 0xE0730075;
constexpr uint32_t kMsgIndexTextInIndexText = 0xE0730076;

enum class Kind {
  kString,      // S T: printf flags/width/precision applied to a string
  kNumber,      // F R U W: printf flags/width/precision applied to a double
  kScaled,      // V D M N: w.p
  kInteger,     // H X O Q B Z: w (.p ignored)
  kDate,        // C A L: a date pattern
  kIndexText,   // I G: not supported, reported
  kNothing,     // every other letter
};

char16_t Upper(char16_t c) { return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - 32) : c; }

Kind KindOf(char16_t upper) {
  switch (upper) {
    case u'S': case u'T':
      return Kind::kString;
    case u'F': case u'R': case u'U': case u'W':
      return Kind::kNumber;
    case u'V': case u'D': case u'M': case u'N':
      return Kind::kScaled;
    case u'H': case u'X': case u'O': case u'Q': case u'B': case u'Z':
      return Kind::kInteger;
    case u'C': case u'A': case u'L':
      return Kind::kDate;
    case u'I': case u'G':
      return Kind::kIndexText;
    default:
      return Kind::kNothing;
  }
}

// Digits at *pos, at most kMaxFormatNumber.
bool ReadNumber(std::u16string_view s, size_t* pos, unsigned* value) {
  unsigned v = 0;
  while (*pos < s.size() && s[*pos] >= u'0' && s[*pos] <= u'9') {
    v = v * 10 + static_cast<unsigned>(s[*pos] - u'0');
    if (v > kMaxFormatNumber) return false;
    ++*pos;
  }
  *value = v;
  return true;
}

struct PrintfSpec {
  bool minus = false, plus = false, space = false, hash = false, zero = false;
  unsigned width = 0;  // 0: none
  bool hasPrecision = false;
  unsigned precision = 0;
};

// flags, width, "." and precision, and nothing else.
bool ParsePrintfSpec(std::u16string_view s, PrintfSpec* p) {
  if (s.size() > kMaxFormatPartLength) return false;
  size_t pos = 0;
  for (; pos < s.size(); ++pos) {
    switch (s[pos]) {
      case u'-': p->minus = true; continue;
      case u'+': p->plus = true; continue;
      case u' ': p->space = true; continue;
      case u'#': p->hash = true; continue;
      case u'0': p->zero = true; continue;
      default: break;
    }
    break;
  }
  if (!ReadNumber(s, &pos, &p->width)) return false;
  if (pos < s.size() && s[pos] == u'.') {
    ++pos;
    p->hasPrecision = true;
    if (!ReadNumber(s, &pos, &p->precision)) return false;
  }
  return pos == s.size();
}

bool IsCSpace(char16_t c) { return c == u' ' || (c >= u'\t' && c <= u'\r'); }

// A number as the C library reads one with atoi or "%d": blanks, a sign,
// digits; reading stops at the first other character, and text without
// digits reads as 0. False only for a magnitude above kMaxFormatNumber.
bool ReadCInteger(std::u16string_view s, int* value) {
  size_t pos = 0;
  while (pos < s.size() && IsCSpace(s[pos])) ++pos;
  bool negative = false;
  if (pos < s.size() && (s[pos] == u'+' || s[pos] == u'-')) negative = s[pos++] == u'-';
  unsigned v = 0;
  if (!ReadNumber(s, &pos, &v)) return false;
  *value = negative ? -static_cast<int>(v) : static_cast<int>(v);
  return true;
}

// w.p as the w.p letters read their format part: w from its start, p from
// after its first "." (0 without one), each the C reading above, so " 4",
// "-4" and "4x" all give a width. A negative w means no width (V D M N) or
// left alignment (H X O Q B Z); a negative p is refused.
bool ParseWidthPrecision(std::u16string_view s, int* w, int* p) {
  if (s.size() > kMaxFormatPartLength) return false;
  *p = 0;
  if (!ReadCInteger(s, w)) return false;
  const size_t dot = s.find(u'.');
  if (dot != std::u16string_view::npos && !ReadCInteger(s.substr(dot + 1), p)) return false;
  return *p >= 0;
}

// Only the width counts for the integer letters; whatever follows it is
// never read.
bool ParseWidth(std::u16string_view s, int* w) {
  return s.size() <= kMaxFormatPartLength && ReadCInteger(s, w);
}

// "%" + the checked pieces + conversion; no text of the format part as such.
std::string BuildFormat(const PrintfSpec& p, char conversion) {
  std::string f = "%";
  if (p.minus) f += '-';
  if (p.plus) f += '+';
  if (p.space) f += ' ';
  if (p.hash) f += '#';
  if (p.zero) f += '0';
  if (p.width) f += std::to_string(p.width);
  if (p.hasPrecision) f += "." + std::to_string(p.precision);
  f += conversion;
  return f;
}

template <typename T>
std::u16string Print(const std::string& format, T value) {
  const int n = std::snprintf(nullptr, 0, format.c_str(), value);
  if (n <= 0) return {};
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format.c_str(), value);
  text.resize(static_cast<size_t>(n));
  return kx::Utf8ToUtf16(text);
}

// Width padding as the Windows runtime does for "%s": "-" pads right with
// blanks, else "0" pads left with zeros, else left with blanks.
std::u16string Pad(std::u16string text, unsigned width, bool left, bool zero) {
  if (text.size() >= width) return text;
  const size_t n = width - text.size();
  if (left) return text.append(n, u' ');
  return std::u16string(n, zero ? u'0' : u' ') + text;
}

// The precision counts UTF-16 units but never keeps half a surrogate pair.
std::u16string FormatString(const PrintfSpec& p, std::u16string_view text) {
  if (p.hasPrecision) text = text.substr(0, kx::Utf16CutPoint(text, p.precision));
  return Pad(std::u16string(text), p.width, p.minus, p.zero);
}

// Truncation toward zero to a 32-bit integer, as its bits. Values beyond
// 64 bits saturate first, so the conversion is always defined.
uint32_t Int32Bits(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return 0xFFFFFFFFu;
  if (v <= -9223372036854775808.0) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(v)));
}

std::u16string Binary(uint32_t bits) {
  std::u16string digits;
  do {
    digits.insert(digits.begin(), static_cast<char16_t>(u'0' + (bits & 1)));
    bits >>= 1;
  } while (bits);
  return digits;
}

// value / 10^p with width w (w + 1 + p when there are decimals and adjust);
// no width when w is 0 or less.
std::u16string FormatScaled(double value, int w, int p, bool zero, bool adjust) {
  PrintfSpec spec;
  spec.zero = zero;
  spec.hasPrecision = true;
  spec.precision = static_cast<unsigned>(p);
  if (w > 0) spec.width = static_cast<unsigned>(adjust && p > 0 ? w + 1 + p : w);
  return Print(BuildFormat(spec, 'f'), value / std::pow(10.0, static_cast<double>(p)));
}

std::u16string FormatPrintfNumber(std::u16string_view spec, bool forceZero, char conversion,
                                  double value) {
  PrintfSpec p;
  if (!ParsePrintfSpec(spec, &p)) return {};
  p.zero = p.zero || forceZero;
  return Print(BuildFormat(p, conversion), value);
}

void ReportIndexText(std::u16string_view spec) {
  // The table's text carries a printf-style "%s" that the message formatter
  // keeps as written; fill it here so that the report names the text.
  std::u16string text(kxls::FindMessageTemplate(kMsgIndexTextInIndexText,
                                                kxls::ReportingLanguage()));
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r')) text.pop_back();
  const size_t at = text.find(u"%s");
  if (at != std::u16string::npos) text.replace(at, 2, spec);
  kxls::ReportMessageText(7, kMsgIndexTextInIndexText, text);
}

}  // namespace

bool FormatPartAccepted(char16_t letter, std::u16string_view spec) {
  int w, p;
  PrintfSpec ps;
  const char16_t up = Upper(letter);
  switch (KindOf(up)) {
    case Kind::kString:
    case Kind::kNumber:
      return ParsePrintfSpec(spec, &ps);
    case Kind::kScaled:
      // M and N format a floating-point value as F and R do, so their
      // format part must also be one of those.
      if ((up == u'M' || up == u'N') && !ParsePrintfSpec(spec, &ps)) return false;
      return ParseWidthPrecision(spec, &w, &p);
    case Kind::kInteger:
      return ParseWidth(spec, &w);
    default:
      return true;
  }
}

size_t FormatParameter(char16_t letter, const ParameterValue* value, int64_t number,
                       std::u16string_view spec, size_t room, bool utc, std::u16string* out) {
  const char16_t up = Upper(letter);
  const Kind kind = KindOf(up);
  if (kind == Kind::kNothing) return 0;
  if (kind == Kind::kIndexText) {
    ReportIndexText(spec);
    return 0;
  }
  if (kind != Kind::kDate) {
    if (!value) return 0;  // only date letters stand without a parameter
    if (value->isString != (kind == Kind::kString)) {
      kxls::ReportMessage(5, kMsgTypesIncompatible,
                          {number, static_cast<int64_t>(letter)});
      return 0;
    }
  }

  std::u16string result;
  int w = 0, p = 0;
  PrintfSpec ps;
  switch (up) {
    case u'S':
    case u'T':
      if (!ParsePrintfSpec(spec, &ps)) return 0;
      ps.zero = ps.zero || up == u'T';
      result = FormatString(ps, value->text);
      break;
    case u'F': result = FormatPrintfNumber(spec, true, 'f', value->number); break;
    case u'R': result = FormatPrintfNumber(spec, false, 'f', value->number); break;
    case u'U': result = FormatPrintfNumber(spec, false, 'G', value->number); break;
    case u'W': result = FormatPrintfNumber(spec, false, 'E', value->number); break;
    case u'V':
    case u'D':
      if (!ParseWidthPrecision(spec, &w, &p)) return 0;
      result = FormatScaled(value->number, w, p, up == u'V', true);
      break;
    case u'M':
    case u'N':
      if (value->isFloat) {
        result = FormatPrintfNumber(spec, up == u'M', 'f', value->number);
      } else {
        if (!ParseWidthPrecision(spec, &w, &p)) return 0;
        result = FormatScaled(value->number, w, p, up == u'M', false);
      }
      break;
    case u'H':
    case u'X':
    case u'Q':
    case u'O': {
      if (!ParseWidth(spec, &w)) return 0;
      // A negative width is a width with left alignment, as printf reads a
      // negative "*" width; alignment wins over zero padding.
      PrintfSpec ip;
      ip.zero = up == u'H' || up == u'Q';
      ip.minus = w < 0;
      ip.width = static_cast<unsigned>(w < 0 ? -w : w);
      const unsigned bits = Int32Bits(value->number);
      result = Print(BuildFormat(ip, up == u'H' || up == u'X' ? 'X' : 'o'), bits);
      break;
    }
    case u'Z':
    case u'B':
      if (!ParseWidth(spec, &w)) return 0;
      result = Pad(Binary(Int32Bits(value->number + 0.5)), static_cast<unsigned>(w < 0 ? -w : w),
                   w < 0, up == u'Z');
      break;
    case u'C':
    case u'A':
    case u'L': {
      const DATE date = value ? value->number : GetNowAsDate(utc);
      if (up == u'C') {
        result = FormatCTime(std::u16string(spec), date);
      } else if (!FormatDateTime(date, std::u16string(spec), &result, up == u'L', 0)) {
        return 0;
      }
      break;
    }
    default:
      return 0;
  }

  // Both cuts keep whole characters: a surrogate pair that does not fit
  // goes as a whole.
  result.resize(kx::Utf16CutPoint(result, kConversionCapacity - 1));
  if (room == 0) return 0;
  if (result.size() < room) {
    out->append(result);
    return result.size();
  }
  const size_t start = kx::Utf16SuffixStart(result, room - 1);
  out->append(result, start);
  return result.size() - start;
}

}  // namespace kxfmt
