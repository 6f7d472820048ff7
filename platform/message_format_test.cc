#include "kx/message_format.h"

#include <gtest/gtest.h>

#include <vector>

namespace kx {
namespace {

const std::vector<MessageInsert> kInserts = {
    std::u16string(u"disk"),   // %1
    int64_t{-42},              // %2
    uint64_t{4000000000u},     // %3
    int64_t{65},               // %4
    std::u16string(u"\U0001F600x"),  // %5: a surrogate pair then one unit
};

TEST(MessageFormat, FillsInserts) {
  struct Case {
    const char16_t* tmpl;
    const char16_t* want;
  };
  const Case kCases[] = {
      {u"plain text", u"plain text"},
      {u"%1 is full", u"disk is full"},
      {u"%1!s! and %1!S!", u"disk and disk"},
      {u"%2!d! %2!i!", u"-42 -42"},
      {u"%3!lu! %3!u! %3!llu! %3!hu!", u"4000000000 4000000000 4000000000 4000000000"},
      {u"%3!x! %3!X!", u"ee6b2800 EE6B2800"},
      {u"%4!c!", u"A"},
      {u"[%2!5d!] [%2!-5d!] [%2!05d!] [%4!+d!]", u"[  -42] [-42  ] [-0042] [+65]"},
      {u"[%1!6s!] [%1!-6s!] [%1!.2s!]", u"[  disk] [disk  ] [di]"},
      {u"[%5!4s!]", u"[ \U0001F600x]"},    // padded by UTF-16 units
      {u"[%5!.1s!] [%5!.2s!]", u"[] [\U0001F600]"},  // never half a pair
      {u"100%% %. %! done", u"100% . ! done"},
      {u"a%nb", u"a\r\nb"},
      {u"shown%0hidden %9", u"shown"},
      {u"%1%2!d!", u"disk-42"},
      {u"%1!s!!", u"disk!"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(c.tmpl)));
    std::u16string out;
    ASSERT_TRUE(FormatMessageTemplate(c.tmpl, kInserts, &out));
    EXPECT_EQ(out, c.want);
  }
}

TEST(MessageFormat, RefusesWhatItCannotFormatSafely) {
  const char16_t* kBad[] = {
      u"%6",          // beyond the inserts
      u"%10 text",    // two-digit insert number, also beyond
      u"%1!d!",       // text for a number
      u"%2!s!",       // number for a text
      u"%2",          // a bare insert is a text
      u"%1!c!",       // text for a character
      u"%2!n!",       // conversions that write or read memory
      u"%2!p!",
      u"%2!f!",
      u"%2!*d!",      // widths taken from elsewhere
      u"%2!d",        // unterminated
      u"%2!%s!",
      u"%2!dd!",
      u"%2!99999d!",  // absurd width
      u"%2!c!",       // -42 is no character
  };
  for (const char16_t* tmpl : kBad) {
    SCOPED_TRACE(testing::PrintToString(std::u16string(tmpl)));
    std::u16string out = u"stale";
    EXPECT_FALSE(FormatMessageTemplate(tmpl, kInserts, &out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace kx
