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

TEST(TableOutput, MarksThatReorderTheLineAreShownAsCodePoints) {
  // U+202E turns the rest of the line around, U+2028 breaks it.
  const std::string table = Printed({{"ok \xe2\x80\xae\x64\x61\x62 \xe2\x80\xa8 \xe2\x81\xa6x \xe2\x82\xac", "1"}}, "table");
  EXPECT_NE(table.find("ok \\u202edab \\u2028 \\u2066x \xe2\x82\xac"), std::string::npos) << table;
}

// A table goes out while rows still come: its first lines once the rows
// that size the columns are in, each later row at once.
TEST(TableOutput, StreamsRowByRow) {
  for (const std::string format : {"table", "csv"}) {
    SCOPED_TRACE(format);
    std::ostringstream out;
    {
      TableWriter writer({"n", "text"}, format, out);
      for (size_t i = 0; i < TableWriter::kWidthRows; ++i) writer.Add({std::to_string(i), "short"});
      const std::string first = out.str();
      EXPECT_NE(first.find("49"), std::string::npos) << "nothing printed after the first rows";
      writer.Add({"a much wider first column", "x"});
      EXPECT_NE(out.str().find("a much wider first column"), std::string::npos);
      writer.Add({"1", "after"});
      EXPECT_NE(out.str().find("after"), std::string::npos) << "a later row waits";
    }
    if (format == "table") {
      // Rows printed before the wide one keep their alignment; the wide one
      // and those after it are not cut.
      EXPECT_NE(out.str().find("0   short\n"), std::string::npos) << out.str();
      EXPECT_NE(out.str().find("a much wider first column  x\n"), std::string::npos);
      EXPECT_NE(out.str().find("1                          after\n"), std::string::npos);
    } else {
      EXPECT_EQ(out.str().substr(0, 9), "n,text\r\n0");
    }
  }
}

// A listing whose rows are all at hand is sized by all of them.
TEST(TableOutput, AWholeListingIsSizedByEveryRow) {
  std::vector<std::vector<std::string>> rows(TableWriter::kWidthRows, {"1", "x"});
  rows.push_back({"wider", "y"});
  const std::string table = Printed(rows, "table");
  EXPECT_EQ(table.substr(0, 20), "text   n\n1      x\n1 ") << table;
  EXPECT_NE(table.find("\nwider  y\n"), std::string::npos) << table;
}

TEST(TableOutput, AShortListingWaitsForTheEndOnly) {
  std::ostringstream out;
  {
    TableWriter writer({"n", "text"}, "table", out);
    writer.Add({"1", "one"});
    writer.Add({"22", "two"});
    EXPECT_EQ(out.str(), "");
  }
  EXPECT_EQ(out.str(), "n   text\n1   one\n22  two\n");
  std::ostringstream empty;
  { TableWriter writer({"n", "text"}, "csv", empty); }
  EXPECT_EQ(empty.str(), "n,text\r\n");
}

}  // namespace
}  // namespace kxlog
