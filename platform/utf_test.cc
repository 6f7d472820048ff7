/*
 * Table-driven checks of the kx UTF functions, where each row pairs an input with its expected
 * result and SCOPED_TRACE names the failing row. They cover one U+FFFD per broken subsequence when
 * decoding, replacement of lone surrogates when encoding, and a round trip over sampled scalar
 * values. They also check that cut points keep surrogate pairs whole, and compare ASCII-only case
 * folding with letter folding beyond ASCII. The last checks find the first invalid byte and
 * convert single-byte code pages.
 */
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
  // Each broken row shows how many replacements its bytes give. In "E0 overlong", E0 allows only
  // A0..BF as its second byte, so 80 fails and E0 alone gives one U+FFFD; 80 and AF are then stray
  // continuations, one each, three in total. In "lead then lead", the second C3 stops the first
  // one and then decodes with A9 as é.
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
    // The explicit length of 3 keeps the embedded nul in both the input and the expected text.
    EXPECT_EQ(Utf8ToUtf16(c.in), c.want);
  }
}

TEST(Utf, Utf16ToUtf8EncodesPairsAndReplacesLoneSurrogates) {
  struct Case {
    const char* name;
    std::u16string_view in;
    std::string_view want;
  };
  // In "reversed pair", the low half comes first and is lone, and the high half has nothing after
  // it, so each becomes EF BF BD.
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
  // Every value below 0x800 is checked, then every 97th one, which reaches the three- and
  // four-byte forms without walking all of them; the surrogate range holds no scalar values and is
  // skipped.
  for (char32_t c = 1; c <= 0x10FFFF; c += (c < 0x800 ? 1 : 97)) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    // The expected UTF-16 is built by hand rather than by the functions under test.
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
  // The pair counts as two units, so a, b and the pair give 4.
  EXPECT_EQ(Utf16Length(u"ab\U0001F600"), 4u);
  EXPECT_EQ(AsView(nullptr), u"");
}

TEST(Utf, CutsNeverSplitAPair) {
  // Units are a, high, low, b, high, low. For max 2, cutting at 2 would split the first pair, so
  // the prefix shrinks to 1. For a suffix of 4 units the start would be 2, inside that pair, so it
  // moves up to 3. Either side may end up shorter than max.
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
  // LowerAscii maps only A to Z, so '[' (0x5B) and '{' (0x7B) stay distinct.
  EXPECT_FALSE(EqualsIgnoreCase("a[", "A{"));  // '[' and '{' differ by the case bit
  EXPECT_FALSE(EqualsIgnoreCase("\xC3\xA9", "\xC3\x89"));  // é vs É stay distinct
  EXPECT_EQ(ToLowerAscii("MiXeD-09_\xC3\x89"), "mixed-09_\xC3\x89");
  EXPECT_TRUE(ContainsIgnoreCase("Tank 1 HIGH level", "high"));
  EXPECT_TRUE(ContainsIgnoreCase("abc", ""));
  // The UTF-8 bytes of Ö and ö differ outside the ASCII range, so the ASCII-only search misses.
  EXPECT_FALSE(ContainsIgnoreCase("STÖRUNG", "störung"));  // ASCII only
  EXPECT_FALSE(ContainsIgnoreCase("ab", "abc"));
}

TEST(Utf, LetterCaseIgnoredBeyondAscii) {
  struct Case {
    const char* text;
    const char* part;
    bool holds;
  };
  // Rows with a non-ASCII byte take the decoding path. Ł (U+0141) is odd and falls in a range
  // where odd values are upper case, so it lowers to U+0142, and Ÿ maps to ÿ by its own rule. For
  // "x\xC3y", the C3 is cut short by y, so the text and the part each hold the same raw-byte
  // value.
  constexpr Case kCases[] = {
      {"STÖRUNG Pumpe 3", "störung", true},
      {"störung", "STÖRUNG", true},
      {"Ölstand niedrig", "ÖL", true},
      {"Tank 1 HIGH level", "high", true},
      {"Łódź ŹRÓDŁO", "źródło", true},      // Latin Extended-A, odd upper cases
      {"ŸVES", "ÿves", true},
      {"ΑΛΑΡΜ", "αλαρμ", true},             // Greek
      {"АВАРИЯ", "авария", true},           // Cyrillic
      {"Fuß", "FUSS", false},               // no folding that changes the length
      {"Ölstand", "olstand", false},        // accents matter
      {"ab", "abc", false},
      {"abc", "", true},
      {"x\xC3y", "\xC3", true},            // a byte that is no UTF-8 matches itself
      {"x\xC3y", "\xE3", false},
      {"\xD7", "\xF7", false},               // × is no letter
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.part);
    // Rows made only of ASCII bytes never decode; they go through ContainsIgnoreCase.
    EXPECT_EQ(ContainsIgnoreLetterCase(c.text, c.part), c.holds);
  }
}

TEST(Utf, FindsTheFirstByteThatIsNoUtf8) {
  struct Case {
    std::string_view text;
    size_t at;
  };
  constexpr size_t kNone = std::string_view::npos;
  // The index is where the broken sequence starts, not where it turned bad: "\xE2\x82x" gives 0,
  // although x sits at 2, and ED stops at A0 because ED allows only 80..9F next.
  const Case kCases[] = {
      {"", kNone},
      {"plain", kNone},
      {"St\xC3\xB6rung \xE2\x82\xAC \xF0\x9F\x98\x80", kNone},
      {"St\xF6rung", 2},            // Latin-1 ö
      {"ok\xC3", 2},                // cut short at the end
      {"\xC0\xAF", 0},              // overlong
      {"a\xED\xA0\x80", 1},         // a surrogate
      {"ab\xF4\x90\x80\x80", 2},     // above U+10FFFF
      {"\xE2\x82x", 0},             // broken in the middle
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(InvalidUtf8At(c.text), c.at);
  }
}

TEST(Utf, SingleByteCodePagesBecomeUtf8) {
  // Latin-1 bytes keep their value as code points: F6 becomes C3 B6 and B0 becomes C2 B0. The
  // split literal stops C from being read as another hex digit.
  EXPECT_EQ(Latin1ToUtf8("St\xF6rung \xB0" "C"), "St\xC3\xB6rung \xC2\xB0" "C");
  EXPECT_EQ(Latin1ToUtf8("\x80"), "\xC2\x80");  // a C1 control in Latin-1
  EXPECT_EQ(Cp1252ToUtf8("\x80 5 \x93ok\x94 \x96 \xFC"),
            "\xE2\x82\xAC 5 \xE2\x80\x9Cok\xE2\x80\x9D \xE2\x80\x93 \xC3\xBC");
  // The five bytes the code page leaves unassigned keep their values, each written as C2 followed
  // by the byte.
  EXPECT_EQ(Cp1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  EXPECT_EQ(Cp1252ToUtf8("ascii"), "ascii");
}

}  // namespace
}  // namespace kx
