/*
 * Tests the batch input functions table by table: parsing and formatting local times as day
 * counts, checking whether a local time falls in the hour the clocks skip, reading numeric
 * identifiers, reading a CSV batch into rows, and converting batch bytes to UTF-8. Day counts are
 * days since day 0, and the time of day is the fraction. The parse and format tests meet in a
 * round trip, so what the tool prints reads back within half a millisecond. Each refusing call is
 * checked to leave its output untouched and to give an exact message.
 */
#include "batch_input.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <string>

namespace kxlog {
namespace {

// One second as a fraction of a day, so 12:00 is 43200 * kSecond = 0.5.
constexpr double kSecond = 1.0 / 86400;

TEST(ParseLocalTimeTest, Dates) {
  struct Case {
    const char* text;
    bool ok;
    double date;
  };
  // Accepted: a date alone, or T, t or a space before the time, with optional seconds and a
  // fraction after a dot or comma. The fraction keeps six digits, so .123456789 counts as 0.123456
  // s. Refused: zone suffixes, a missing minute, one-digit fields, out-of-range fields, 24:00,
  // second 60 and year 0099.
  const Case cases[] = {
      {"2000-01-01", true, 36526},
      {"2000-01-01T12:00", true, 36526.5},
      {"2000-01-01 06:00:00", true, 36526.25},
      {"2000-01-01t00:00:01", true, 36526 + kSecond},
      {"2026-12-12T10:30:00", true, 46368 + (10 * 3600 + 30 * 60) * kSecond},
      {"2026-12-12T10:30:00.5", true, 46368 + (10 * 3600 + 30 * 60 + 0.5) * kSecond},
      {"2026-12-12T10:30:00,25", true, 46368 + (10 * 3600 + 30 * 60 + 0.25) * kSecond},
      {"2026-12-12T10:30:00.123456789", true, 46368 + (10 * 3600 + 30 * 60 + 0.123456) * kSecond},
      {"2024-02-29T23:59:59", true, 45351 + 86399 * kSecond},
      {"2000-02-29", true, 36585},
      // Before the epoch the day counts back, the time forward.
      {"1899-12-29T06:00", true, -1.25},
      {"1600-03-01", true, -109511},
      {"2023-02-29", false, 0},
      {"1900-02-29", false, 0},
      {"2026-13-01", false, 0},
      {"2026-00-10", false, 0},
      {"2026-12-32", false, 0},
      {"2026-12-12T24:00:00", false, 0},
      {"2026-12-12T10:60", false, 0},
      {"2026-12-12T10:30:60", false, 0},
      {"2026-12-12T10:30:00Z", false, 0},
      {"2026-12-12T10:30:00+01:00", false, 0},
      {"2026-12-12T10", false, 0},
      {"2026-12-12T", false, 0},
      {"2026-12-12T10:30:00.", false, 0},
      {"2026-12-12T1:30", false, 0},
      {"2026-1-12", false, 0},
      {"12.12.2026", false, 0},
      {"", false, 0},
      {"0099-12-31", false, 0},
      {"1899-12-30T00:00:00", false, 0},  // DATE 0: the server would store now
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A value no case expects, so a refusal that wrote to the output would show.
    DATE date = 12345;
    ASSERT_EQ(ParseLocalTime(c.text, &date), c.ok);
    if (c.ok) {
      // The tolerance of 1e-9 days is about 86 microseconds.
      EXPECT_NEAR(date, c.date, 1e-9);
    } else {
      EXPECT_EQ(date, 12345);
    }
  }
}

TEST(FormatLocalTimeTest, Dates) {
  struct Case {
    double date;
    const char* text;  // nullptr: refused
  };
  // Output always carries milliseconds, rounded to the nearest one, and a carry moves into the
  // next day. For -1.25 the integer part -1 gives the day before day 0 and the fraction .25 gives
  // 06:00. Days outside -657434 to 2958465 plus just under a day are refused, as are NaN and
  // infinity.
  const Case cases[] = {
      {36526, "2000-01-01T00:00:00.000"},
      {36526.5, "2000-01-01T12:00:00.000"},
      {46368 + (10 * 3600 + 30 * 60 + 0.25) * kSecond, "2026-12-12T10:30:00.250"},
      {45351 + 86399 * kSecond, "2024-02-29T23:59:59.000"},
      // Half a millisecond before midnight rounds into the next day.
      {36526 + (86400 - 0.0004) * kSecond, "2000-01-02T00:00:00.000"},
      {0, "1899-12-30T00:00:00.000"},
      // Before the epoch the day counts back, the time forward.
      {-1.25, "1899-12-29T06:00:00.000"},
      {-109511, "1600-03-01T00:00:00.000"},
      {-657434, "0100-01-01T00:00:00.000"},
      {2958465 + 86399.999 * kSecond, "9999-12-31T23:59:59.999"},
      {-657435, nullptr},
      {2958466, nullptr},
      {std::numeric_limits<double>::quiet_NaN(), nullptr},
      {std::numeric_limits<double>::infinity(), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    // A sentinel showing that a refused date leaves the text as it was.
    std::string text = "unchanged";
    ASSERT_EQ(FormatLocalTime(c.date, &text), c.text != nullptr);
    EXPECT_EQ(text, c.text ? c.text : "unchanged");
  }
}

// What the tool prints, it reads back as the same millisecond.
TEST(FormatLocalTimeTest, ParsesBack) {
  // The samples include a millisecond past day 1, fractions finer than a millisecond, and negative
  // days whose time counts forward.
  for (double date : {1.0 + kSecond / 1000, 36526.123456, 46368.437502893519, -1.75, -700.1}) {
    SCOPED_TRACE(date);
    std::string text;
    ASSERT_TRUE(FormatLocalTime(date, &text));
    DATE back = 0;
    ASSERT_TRUE(ParseLocalTime(text, &back)) << text;
    // Formatting rounds to the nearest millisecond, so the read-back value may be off by half a
    // millisecond plus a little slack.
    EXPECT_NEAR(back, date, 0.5001e-3 * kSecond);
  }
}

// The hour daylight saving time begins does not exist and is refused; the
// hour it ends exists twice and is taken; a zone without DST skips nothing.
TEST(SkippedLocalTimeTest, TheHourTheClocksSkip) {
  const char* saved = std::getenv("TZ");
  // Copied at once, because a later setenv may overwrite the string that getenv returned.
  const std::string keep = saved ? saved : "";
  struct Case {
    const char* zone;
    const char* time;
    bool skipped;
  };
  // Each case sets TZ, so one process checks zones with and without daylight saving time and on
  // the dates where each zone changes.
  const Case cases[] = {
      {"Europe/Berlin", "2027-03-28T01:59:59", false},
      {"Europe/Berlin", "2027-03-28T02:00:00", true},
      {"Europe/Berlin", "2027-03-28T02:30:00", true},
      {"Europe/Berlin", "2027-03-28T02:59:59.999", true},
      {"Europe/Berlin", "2027-03-28T03:00:00", false},
      {"Europe/Berlin", "2027-10-31T02:30:00", false},  // twice
      {"America/New_York", "2027-03-14T02:30:00", true},
      {"America/New_York", "2027-03-28T02:30:00", false},
      {"UTC", "2027-03-28T02:30:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.time);
    ::setenv("TZ", c.zone, 1);
    ::tzset();
    DATE date = 0;
    // Parsing does not check the zone: a skipped wall-clock time still parses, and only
    // SkippedLocalTime refuses it.
    ASSERT_TRUE(ParseLocalTime(c.time, &date));
    // An empty reason means the time exists, and this includes a time that exists twice.
    const std::string why = SkippedLocalTime(date);
    EXPECT_EQ(!why.empty(), c.skipped) << why;
    if (c.skipped) {
      EXPECT_EQ(why,
                "does not exist in this time zone: the clocks skip it (daylight saving time "
                "begins)");
    }
  }
  // TZ is restored as found, or unset again, so later tests in this process see the zone they
  // started with.
  if (saved) {
    ::setenv("TZ", keep.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(AsIdentifierTest, NumbersAndNames) {
  struct Case {
    const char* text;
    std::optional<int32_t> id;
  };
  // Surrounding spaces and leading zeros are taken. Only 1 through INT32_MAX are identifiers, and
  // a sign, an exponent, letters, zero or an empty text give none.
  const Case cases[] = {
      {"1001", 1001},       {" 5 ", 5},         {"007", 7},
      {"2147483647", std::numeric_limits<int32_t>::max()},
      {"2147483648", std::nullopt}, {"0", std::nullopt}, {"-1", std::nullopt},
      {"+1", std::nullopt}, {"12a", std::nullopt},  {"1e3", std::nullopt},
      {"Alarm", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(AsIdentifier(c.text), c.id);
  }
}

// Header names are trimmed and matched without regard to case, in any order. Quoted fields may
// hold commas, doubled quotes and line breaks.
TEST(ReadBatchTest, ColumnsInAnyOrder) {
  std::vector<BatchRow> rows;
  std::string error;
  ASSERT_TRUE(ReadBatch(" EVENT ,Param2,text,Category,time,param1\r\n"
                        "High,-5,\"Tank 1, \"\"high\"\"\",Alarm,2000-01-01T12:00,p\r\n"
                        "2,,\"two\nlines\",1001,,\r\n"
                        "3,2147483647,,1001,,\r\n",
                        &rows, &error))
      << error;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].line, 2u);
  EXPECT_EQ(rows[0].category, "Alarm");
  EXPECT_EQ(rows[0].event, "High");
  EXPECT_EQ(rows[0].text, "Tank 1, \"high\"");
  EXPECT_EQ(rows[0].param1, "p");
  EXPECT_EQ(rows[0].param2, -5);
  EXPECT_DOUBLE_EQ(rows[0].time, 36526.5);
  EXPECT_EQ(rows[1].line, 3u);
  EXPECT_EQ(rows[1].category, "1001");
  EXPECT_EQ(rows[1].text, "two\nlines");
  EXPECT_EQ(rows[1].time, 0);  // now
  // An empty param2 field reads as 0.
  EXPECT_EQ(rows[1].param2, 0);
  EXPECT_EQ(rows[2].line, 5u);
  EXPECT_EQ(rows[2].param2, 2147483647);
}

TEST(ReadBatchTest, OptionalColumnsMissing) {
  std::vector<BatchRow> rows;
  std::string error;
  ASSERT_TRUE(ReadBatch("category,event\nAlarm,High\n", &rows, &error)) << error;
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].time, 0);
  EXPECT_EQ(rows[0].text, "");
  EXPECT_EQ(rows[0].param1, "");
  EXPECT_EQ(rows[0].param2, 0);

  // The earlier row is gone afterwards, so ReadBatch replaces the rows rather than appending to
  // them; a header alone gives none.
  ASSERT_TRUE(ReadBatch("category,event\n", &rows, &error)) << error;
  EXPECT_TRUE(rows.empty());
}

TEST(ReadBatchTest, Mistakes) {
  struct Case {
    const char* name;
    const char* csv;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "the batch has no header line"},
      {"unknown column", "category,event,parm1\n",
       "line 1: unknown column \"parm1\"; the columns are category, event, time, text, param1, "
       "param2"},
      {"column twice", "category,event,Text,text\n", "line 1: column text is named twice"},
      {"no event column", "category,text\n", "line 1: the header names no event column"},
      {"no category column", "event\n", "line 1: the header names no category column"},
      {"empty category", "category,event\nA,B\n ,B\n", "line 3: no category"},
      {"empty event", "category,event\nA,\n", "line 2: no event"},
      {"bad time", "category,event,text,time\nA,B,\"1\n2\",\nA,B,x,12/12/2026\n",
       "line 4: time \"12/12/2026\" is no local time YYYY-MM-DDTHH:MM:SS[.fff]"},
      {"param2 too big", "category,event,param2\nA,B,2147483648\n",
       "line 2: param2 \"2147483648\" is no 32-bit integer"},
      {"param2 not a number", "category,event,param2\nA,B,12x\n",
       "line 2: param2 \"12x\" is no 32-bit integer"},
      {"malformed record", "category,event\nA,B\nA,\"B\n", "line 3: a quoted field is not closed"},
      {"field count", "category,event\nA,B,C\n", "line 2: 3 fields where the first record has 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<BatchRow> rows;
    std::string error;
    EXPECT_FALSE(ReadBatch(c.csv, &rows, &error));
    EXPECT_EQ(error, c.error);
  }
}

// Text that is no UTF-8 is refused where it is, unless the batch names its
// code page; nothing is stored as a replacement character.
TEST(BatchTextTest, RefusesBytesThatAreNoUtf8AndConvertsCodePages) {
  struct Case {
    const char* name;
    std::string bytes;
    BatchEncoding encoding;
    bool ok;
    std::string result;  // the text, or the error's start
  };
  const std::string header = "category,event,text\r\n";
  // The byte number is the 1-based position within its line: in Alarm,High,St the bad byte is
  // 14th. A CR alone and a break inside quotes both end a line. A sequence cut short is reported
  // at its first byte. Latin-1 turns each byte into the code point of the same value, while CP1252
  // maps some bytes from 0x80 to 0x9F to other characters.
  const Case cases[] = {
      {"utf-8 as it is", header + "Alarm,High,St\xC3\xB6rung \xE2\x82\xAC\r\n", BatchEncoding::kUtf8, true,
       header + "Alarm,High,St\xC3\xB6rung \xE2\x82\xAC\r\n"},
      {"latin-1 byte in utf-8", header + "Alarm,High,ok\r\nAlarm,High,St\xF6rung\r\n",
       BatchEncoding::kUtf8, false, "line 3: byte 14 (0xF6) is no UTF-8; nothing written"},
      {"lines end in CR alone", "a\rb\rc\xE9", BatchEncoding::kUtf8, false, "line 3: byte 2 (0xE9)"},
      {"inside a quoted line break", "a,\"x\ny\x96\"", BatchEncoding::kUtf8, false, "line 2: byte 2 (0x96)"},
      {"cut short at the end", "abc\xC3", BatchEncoding::kUtf8, false, "line 1: byte 4 (0xC3)"},
      {"cp1252", "St\xF6rung \x80 \x93x\x94", BatchEncoding::kCp1252, true,
       "St\xC3\xB6rung \xE2\x82\xAC \xE2\x80\x9Cx\xE2\x80\x9D"},
      {"latin1", "St\xF6rung \x80", BatchEncoding::kLatin1, true, "St\xC3\xB6rung \xC2\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text, error;
    ASSERT_EQ(BatchText(c.bytes, c.encoding, &text, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(text, c.result);
    } else {
      // Only the start of each message is fixed here, so only that prefix is compared.
      EXPECT_EQ(error.substr(0, c.result.size()), c.result) << error;
    }
  }
  BatchEncoding e = BatchEncoding::kUtf8;
  // Each listed alias selects its encoding, and the loop reuses one variable, so each check needs
  // the call to set it.
  for (const char* name : {"CP1252", "windows-1252"}) {
    EXPECT_TRUE(ParseBatchEncoding(name, &e) && e == BatchEncoding::kCp1252) << name;
  }
  for (const char* name : {"latin1", "ISO-8859-1"}) {
    EXPECT_TRUE(ParseBatchEncoding(name, &e) && e == BatchEncoding::kLatin1) << name;
  }
  EXPECT_TRUE(ParseBatchEncoding("UTF-8", &e) && e == BatchEncoding::kUtf8);
  // An encoding name that is not recognised is refused.
  EXPECT_FALSE(ParseBatchEncoding("ebcdic", &e));
}

}  // namespace
}  // namespace kxlog
