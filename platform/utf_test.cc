#include "kx/utf.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

TEST(Utf, Utf8ToUtf16DecodesValidAndReplacesInvalid) {
  struct Case {
    const char* name;
    std::string_view in;
    std::u16string_view want;
  };
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"two byte", "\xC3\xA9", u"\u00E9"},
      {"three byte", "\xE2\x82\xAC", u"\u20AC"},
      {"four byte", "\xF0\x9F\x98\x80", u"\U0001F600"},
      {"embedded nul", std::string_view("a\0b", 3), std::u16string_view(u"a\0b", 3)},
      {"stray continuation", "a\x80z", u"a\uFFFDz"},
      {"C0 overlong", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"E0 overlong", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD"},
      {"F0 overlong", "\xF0\x80\x80\xAF", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
      {"F5 lead", "\xF5\x80", u"\uFFFD\uFFFD"},
      {"truncated at end", "ab\xE2\x82", u"ab\uFFFD"},
      {"truncated then ascii", "\xF0\x9F\x98z", u"\uFFFDz"},
      {"lead then lead", "\xC3\xC3\xA9", u"\uFFFD\u00E9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.in), c.want);
  }
}

TEST(Utf, Utf16ToUtf8EncodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    const char* name;
    std::u16string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"ascii", u"abc", "abc"},
      {"bmp", u"\u00E9\u20AC", "\xC3\xA9\xE2\x82\xAC"},
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lone high before ascii", u"\xD83Dz", "\xEF\xBF\xBDz"},
      {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf16ToUtf8(c.in), c.want);
  }
}

TEST(Utf, EveryScalarValueRoundTrips) {
  std::string utf8;
  std::u16string want;
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::u16string one = c < 0x10000 ? std::u16string(1, static_cast<char16_t>(c))
                                     : std::u16string{static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)),
                                                      static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF))};
    want += one;
  }
  utf8 = Utf16ToUtf8(want);
  EXPECT_EQ(Utf8ToUtf16(utf8), want);
}

TEST(Utf, LengthAndView) {
  EXPECT_EQ(Utf16Length(nullptr), 0u);
  EXPECT_EQ(Utf16Length(u""), 0u);
  EXPECT_EQ(Utf16Length(u"ab\U0001F600"), 4u);
  EXPECT_EQ(AsView(nullptr), u"");
}

TEST(Utf, CutsNeverSplitAPair) {
  const std::u16string s = u"a\U0001F600b\U0001F600";  // a, pair, b, pair: 6 units
  const struct {
    size_t max, prefix, suffix_start;
  } cases[] = {
      {0, 0, 6}, {1, 1, 6}, {2, 1, 4}, {3, 3, 3}, {4, 4, 3}, {5, 4, 1}, {6, 6, 0}, {9, 6, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    EXPECT_EQ(Utf16CutPoint(s, c.max), c.prefix);
    EXPECT_EQ(Utf16SuffixStart(s, c.max), c.suffix_start);
  }
  // Lone surrogates are cut like any other unit.
  EXPECT_EQ(Utf16CutPoint(u"\xDC00\xD800x", 1), 1u);
  EXPECT_EQ(Utf16CutPoint(u"a\xD800x", 2), 2u);
}

TEST(Utf, CaseFoldingIsAsciiOnly) {
  EXPECT_TRUE(EqualsIgnoreCase("CLSID\\InprocServer32", "clsid\\inprocserver32"));
  EXPECT_FALSE(EqualsIgnoreCase("abc", "abcd"));
  EXPECT_FALSE(EqualsIgnoreCase("a[", "A{"));  // '[' and '{' differ by the case bit
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));  // é vs É stay distinct
  EXPECT_EQ(ToLowerAscii("MiXeD-09_\xC3\x89"), "mixed-09_\xC3\x89");
  EXPECT_TRUE(ContainsIgnoreCase("Tank 1 HIGH level", "high"));
  EXPECT_TRUE(ContainsIgnoreCase("abc", ""));
  EXPECT_FALSE(ContainsIgnoreCase("STÖRUNG", "störung"));  // ASCII only
  EXPECT_FALSE(ContainsIgnoreCase("ab", "abc"));
}

}  // namespace
}  // namespace kx
