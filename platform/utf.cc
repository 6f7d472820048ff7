#include "kx/utf.h"

#include <algorithm>

namespace kx {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

void AppendUtf16(char32_t c, std::u16string* out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  }
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Decodes the character at *i and moves *i past it. Decoding follows the
// "maximal subpart" practice: on a broken sequence it returns false with *i
// past the bytes that could still have begun a valid character, so that
// decoding resumes at the first byte that could not. Overlong forms,
// surrogates and values above U+10FFFF are rejected by narrowing the range
// allowed for the second byte, so they never decode.
bool DecodeUtf8(std::string_view utf8, size_t* at, char32_t* out) {
  const size_t n = utf8.size();
  size_t i = *at;
  const unsigned char b0 = static_cast<unsigned char>(utf8[i]);
  if (b0 < 0x80) {
    *out = b0;
    *at = i + 1;
    return true;
  }
  int need;             // continuation bytes after the lead byte
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation byte, C0/C1 (always overlong) or F5..FF.
    *at = i + 1;
    return false;
  }
  ++i;
  for (int k = 0; k < need; ++k) {
    if (i >= n) {
      *at = i;
      return false;
    }
    const unsigned char b = static_cast<unsigned char>(utf8[i]);
    if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      *at = i;
      return false;
    }
    c = (c << 6) | (b & 0x3F);
    ++i;
  }
  *at = i;
  *out = c;
  return true;
}

// The simple lower case of a letter of ASCII, Latin-1, Latin Extended-A,
// Greek or Cyrillic; anything else as it is. Enough for the texts of a
// plant's logbook to match whatever case they were typed in.
char32_t LowerLetter(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 0x20 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130 || c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if (c == 0x178) return 0xFF;
    const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    return (c % 2 == 1) == oddUpper ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c == 0x3C2) return 0x3C3;  // final sigma
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 0x25;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 0x3F;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  return c;
}

// Text as lowered code points; a byte that is no UTF-8 becomes a value
// above U+10FFFF of its own, so that it matches only itself.
std::u32string LoweredCodePoints(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    char32_t c;
    if (DecodeUtf8(text, &i, &c)) {
      out.push_back(LowerLetter(c));
    } else {
      for (size_t k = at; k < i; ++k) out.push_back(0x110000 + static_cast<unsigned char>(text[k]));
    }
  }
  return out;
}

}  // namespace

// A broken sequence becomes one U+FFFD (DecodeUtf8 says which bytes).
std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  Utf8ToUtf16Into(utf8, &out);
  return out;
}

void Utf8ToUtf16Into(std::string_view utf8, std::u16string* target) {
  std::u16string& out = *target;
  out.clear();
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t c;
    AppendUtf16(DecodeUtf8(utf8, &i, &c) ? c : kReplacement, &out);
  }
}

size_t InvalidUtf8At(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t at = i;
    char32_t c;
    if (!DecodeUtf8(text, &i, &c)) return at;
  }
  return std::string_view::npos;
}

std::string Latin1ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char b : text) AppendUtf8(static_cast<unsigned char>(b), &out);
  return out;
}

std::string Cp1252ToUtf8(std::string_view text) {
  // 0x80 to 0x9F; the five bytes the code page leaves unassigned keep
  // their value, as the system's own conversion does.
  static constexpr char16_t kHigh[32] = {
      0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char b : text) {
    const auto u = static_cast<unsigned char>(b);
    AppendUtf8(u >= 0x80 && u <= 0x9F ? kHigh[u - 0x80] : u, &out);
  }
  return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  const size_t n = utf16.size();
  for (size_t i = 0; i < n; ++i) {
    char32_t c = utf16[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;  // lone surrogate
    }
    AppendUtf8(c, &out);
  }
  return out;
}

size_t Utf16Length(const OLECHAR* s) {
  if (s == nullptr) return 0;
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

namespace {
template <typename Char>
Char LowerAscii(Char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<Char>(c - 'A' + 'a') : c;
}

template <typename Char>
bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}
}  // namespace

namespace {

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Whether position i (0 < i < size) falls between the halves of a pair.
bool SplitsPair(std::u16string_view s, size_t i) {
  return IsHighSurrogate(s[i - 1]) && IsLowSurrogate(s[i]);
}

}  // namespace

size_t Utf16CutPoint(std::u16string_view s, size_t max) {
  if (max >= s.size()) return s.size();
  return max > 0 && SplitsPair(s, max) ? max - 1 : max;
}

size_t Utf16SuffixStart(std::u16string_view s, size_t max) {
  if (max >= s.size()) return 0;
  const size_t start = s.size() - max;
  return start < s.size() && SplitsPair(s, start) ? start + 1 : start;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return EqualsFolded(a, b); }
bool EqualsIgnoreCase(std::u16string_view a, std::u16string_view b) { return EqualsFolded(a, b); }

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
  return std::search(text.begin(), text.end(), part.begin(), part.end(),
                     [](char a, char b) { return LowerAscii(a) == LowerAscii(b); }) != text.end();
}

bool ContainsIgnoreLetterCase(std::string_view text, std::string_view part) {
  if (part.empty()) return true;
  // Most texts are ASCII: compared in place, without decoding.
  auto ascii = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  };
  if (ascii(text) && ascii(part)) return ContainsIgnoreCase(text, part);
  const std::u32string t = LoweredCodePoints(text), p = LoweredCodePoints(part);
  return std::search(t.begin(), t.end(), p.begin(), p.end()) != t.end();
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace kx
