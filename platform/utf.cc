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

}  // namespace

// Decoding follows the "maximal subpart" practice: a broken sequence becomes
// one U+FFFD for the bytes that could still have begun a valid character, and
// decoding resumes at the first byte that could not. Overlong forms,
// surrogates and values above U+10FFFF are rejected by narrowing the range
// allowed for the second byte, so they never decode.
std::u16string Utf8ToUtf16(std::string_view utf8) {
  std::u16string out;
  Utf8ToUtf16Into(utf8, &out);
  return out;
}

void Utf8ToUtf16Into(std::string_view utf8, std::u16string* target) {
  std::u16string& out = *target;
  out.clear();
  out.reserve(utf8.size());
  const size_t n = utf8.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b0 = static_cast<unsigned char>(utf8[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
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
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    ++i;
    bool ok = true;
    for (int k = 0; k < need; ++k) {
      if (i >= n) {
        ok = false;
        break;
      }
      const unsigned char b = static_cast<unsigned char>(utf8[i]);
      if (k == 0 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
        ok = false;
        break;
      }
      c = (c << 6) | (b & 0x3F);
      ++i;
    }
    AppendUtf16(ok ? c : kReplacement, &out);
  }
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

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

}  // namespace kx
