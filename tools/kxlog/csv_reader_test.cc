/*
 * Table-driven test of CsvReader: each case reads its input with a fresh reader and collects every
 * record Next returns, with the line it starts on. It then compares those records, the error text,
 * and the result of one more Next with the case's expectations. Error cases still list the records
 * read before the failure.
 */
#include "csv_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kxlog {
namespace {

struct Row {
  size_t line;
  std::vector<std::string> fields;
};

struct Case {
  const char* name;
  std::string input;
  std::vector<Row> rows;  // every record read, also those before an error
  std::string error;      // empty: the whole input reads
};

TEST(CsvReaderTest, Records) {
  const Case cases[] = {
      {"LF", "a,b\n1,2\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"CR LF", "a,b\r\n1,2\r\n", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"CR alone", "a,b\r1,2\r", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"no final line break", "a,b\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"empty input", "", {}, ""},
      {"comma in quotes", "a,b\n\"x,y\",2\n", {{1, {"a", "b"}}, {2, {"x,y", "2"}}}, ""},
      {"doubled quotes", "a,b\n\"say \"\"hi\"\"\",\"\"\"\"\n",
       {{1, {"a", "b"}}, {2, {"say \"hi\"", "\""}}}, ""},
      {"line breaks in quotes count as lines", "a,b\n\"l1\nl2\",2\n\"x\r\ny\",3\n4,5\n",
       {{1, {"a", "b"}}, {2, {"l1\nl2", "2"}}, {4, {"x\r\ny", "3"}}, {6, {"4", "5"}}}, ""},
      {"empty fields", "a,b,c\n,,\n\"\",,\"\"\n",
       {{1, {"a", "b", "c"}}, {2, {"", "", ""}}, {3, {"", "", ""}}}, ""},
      {"comma at the end", "a,b\n1,\n2,", {{1, {"a", "b"}}, {2, {"1", ""}}, {3, {"2", ""}}}, ""},
      {"blank lines skipped", "\na,b\n\n1,2\r\n\r\n\n", {{2, {"a", "b"}}, {4, {"1", "2"}}}, ""},
      {"byte order mark", "\xEF\xBB\xBF" "a,b\n1,2", {{1, {"a", "b"}}, {2, {"1", "2"}}}, ""},
      {"blanks and UTF-8 kept", " a ,\xC3\xA4\xE2\x82\xAC\n", {{1, {" a ", "\xC3\xA4\xE2\x82\xAC"}}},
       ""},
      {"quote not closed", "a,b\n1,\"open\n\nmore\n", {{1, {"a", "b"}}},
       "line 2: a quoted field is not closed"},
      {"too few fields", "a,b,c\n1,2,3\n1,2\n", {{1, {"a", "b", "c"}}, {2, {"1", "2", "3"}}},
       "line 3: 2 fields where the first record has 3"},
      {"too many fields after a long field", "a,b\n\"1\n2\",3\n4,5,6\n",
       {{1, {"a", "b"}}, {2, {"1\n2", "3"}}}, "line 4: 3 fields where the first record has 2"},
      {"one field", "a,b\nx\n", {{1, {"a", "b"}}}, "line 2: 1 field where the first record has 2"},
      {"text after the closing quote", "a,b\n\"x\"y,2\n", {{1, {"a", "b"}}},
       "line 2: text after the closing quote of a field"},
      {"quote inside a plain field", "a,b\n5\" pipe,2\n", {{1, {"a", "b"}}},
       "line 2: a quote inside a field that does not begin with one"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CsvReader reader(c.input);
    std::vector<Row> got;
    // One record is reused across calls; Next clears its fields before filling them, so no earlier
    // field carries over.
    CsvRecord record;
    while (reader.Next(&record)) got.push_back({record.line, record.fields});
    EXPECT_EQ(reader.error(), c.error);
    // ASSERT rather than EXPECT, because the loop below indexes both vectors by got's size.
    ASSERT_EQ(got.size(), c.rows.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].line, c.rows[i].line) << "record " << i;
      EXPECT_EQ(got[i].fields, c.rows[i].fields) << "record " << i;
    }
    // Reading stops for good at an error; at the end it stays at the end.
    EXPECT_FALSE(reader.Next(&record));
    // The extra call must leave the error text as it was; after a clean end it stays empty.
    EXPECT_EQ(reader.error(), c.error);
  }
}

}  // namespace
}  // namespace kxlog
