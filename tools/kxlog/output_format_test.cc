// The table kxlog prints for people: what a text holds may not reach the
// terminal as control characters; CSV keeps the text as stored.
#include "output_format.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>

namespace kxlog {
namespace {

std::string Printed(const std::vector<std::vector<std::string>>& rows, const std::string& format) {
  std::ostringstream captured;
  std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
  PrintTable({"text", "n"}, rows, format);
  std::cout.rdbuf(old);
  return captured.str();
}

TEST(TableOutput, ControlCharactersAreShownAsEscapes) {
  const std::string text = "red \x1b[31m alert\nsecond\tline\r\x7f\xc2\x9b!";
  const std::string shown = "red \\x1b[31m alert\\nsecond\\tline\\r\\x7f\\x9b!";
  const std::string table = Printed({{text, "1"}, {"F\xc3\xbcllstand", "2"}}, "table");
  for (const char c : table) {
    EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << static_cast<int>(c);
  }
  EXPECT_EQ(table, "text" + std::string(shown.size() - 4 + 2, ' ') + "n\n" + shown + "  1\n" +
                       "F\xc3\xbcllstand" + std::string(shown.size() - 9 + 2, ' ') + "2\n");
  // CSV is data: the text as stored, quoted where it must be.
  EXPECT_NE(Printed({{text, "1"}}, "csv").find(text), std::string::npos);
}

}  // namespace
}  // namespace kxlog
