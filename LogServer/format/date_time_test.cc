/*
 * Tests the date formatter end to end: calendar conversion, both pattern dialects, the
 * %-formatter, the ISO form and the clock. Each test runs in a fixture that pins the zone to
 * Europe/Berlin, resets the process-wide name tables and gives the test its own empty registry. A
 * second fixture registers a fake controller, so "#key#" references and LoadDateNames can be
 * checked against either the fake text server or a scripted one that records every query. Most
 * cases are tables of inputs and expected text run in a loop under SCOPED_TRACE, so a failure
 * names its date or pattern.
 */
#include "format/date_time.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "frame/testing/fake_runtime.h"
#include "kx/activation.h"
#include "kx/bstr.h"
#include "kx/com_ptr.h"
#include "kx/env.h"
#include "kx/utf.h"
#include "testing/temp_registry.h"

namespace kxfmt {
namespace {

using kx::ComPtr;

constexpr int64_t kHour = 3600LL * 1000000;
constexpr int64_t kMinute = 60LL * 1000000;
constexpr int64_t kSecond = 1000000;

// Builds a DATE from wall-clock fields plus extra microseconds. For example, At(2026, 12, 4, 14,
// 5, 0, 125000) is 14:05:00.125, which the fraction cases turn into f = (125 + 50) / 100 = 1, ff =
// (125 + 5) / 10 = 13 and fff = 125.
DATE At(int y, int mo, int d, int h, int mi, int s, int64_t micros = 0) {
  return DateFromParts(y, mo, d, h * kHour + mi * kMinute + s * kSecond + micros);
}

// Returns "<false>" when the date cannot be converted, so an expected string can tell a refused
// date apart from an empty pattern, which gives "".
std::string Format(DATE date, const char* pattern, bool dialect, LCID lcid = 0) {
  std::u16string out = u"untouched";
  if (!FormatDateTime(date, kx::Utf8ToUtf16(pattern), &out, dialect, lcid)) return "<false>";
  return kx::Utf16ToUtf8(out);
}

// tzset makes the C library reread TZ at once, so the next localtime_r in the code under test uses
// the new zone.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// Only NowMicros is replaced and everything else goes to the default Env; now is in microseconds
// since the Unix epoch.
class FixedClock : public kx::EnvWrapper {
 public:
  FixedClock() : EnvWrapper(kx::Env::Default()) {}
  int64_t NowMicros() override { return now; }
  int64_t now = 0;
};

// Each test: its own empty registry (so no controller), Berlin time, the
// default names.
class DateTimeTest : public testing::Test {
 protected:
  // The zone and the name tables are process-wide, so each test sets them here and TearDown puts
  // them back; without the reset, a test that loads names would change the "dddd" results of later
  // tests.
  void SetUp() override {
    SetZone("Europe/Berlin");
    ResetDateNames();
  }
  void TearDown() override {
    ResetDateNames();
    SetZone("UTC");
  }
  // Because this registry is empty, ConfiguredLanguage finds no LCID and answers 1031, and
  // OpenTextServer finds no controller.
  kxtest::TempRegistry registry_;
};

TEST_F(DateTimeTest, DatesConvertAcrossTheWholeRange) {
  struct Case {
    DATE date;
    int year, month, day, dayOfWeek;
    int64_t micros;
  };
  const Case cases[] = {
      {46360.0, 2026, 12, 4, 5, 0},
      {46360.25, 2026, 12, 4, 5, 6 * kHour},
      {0.0, 1899, 12, 30, 6, 0},
      // Negative dates: the fraction still counts forward from midnight.
      {-1.25, 1899, 12, 29, 5, 6 * kHour},
      {-0.5, 1899, 12, 30, 6, 12 * kHour},
      {-18095.5, 1850, 6, 15, 6, 12 * kHour},
      {73110.75, 2100, 3, 1, 1, 18 * kHour},
      {-657434.0, 100, 1, 1, 5, 0},
      {2958465.5, 9999, 12, 31, 5, 12 * kHour},
      // Below the resolution, a hair before midnight is midnight.
      {0.9999999999999, 1899, 12, 31, 0, 0},
      {46360.999999999993, 2026, 12, 5, 6, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.date);
    DateParts p;
    ASSERT_TRUE(DateToParts(c.date, &p));
    EXPECT_EQ(p.year, c.year);
    EXPECT_EQ(p.month, c.month);
    EXPECT_EQ(p.day, c.day);
    EXPECT_EQ(p.dayOfWeek, c.dayOfWeek);
    EXPECT_EQ(p.micros, c.micros);
    DateParts back;
    // The round trip checks that the parts rebuild the same day and time, including the rows where
    // a value just before midnight lands on the next day.
    ASSERT_TRUE(DateToParts(DateFromParts(c.year, c.month, c.day, c.micros), &back));
    EXPECT_EQ(back.day, c.day);
    EXPECT_EQ(back.micros, c.micros);
  }
}

TEST_F(DateTimeTest, UnconvertibleDatesGiveNothing) {
  // Each formatter must refuse what DateToParts refuses: NaN, the infinities, 1e300 and one day
  // past either end of the range.
  const DATE bad[] = {std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity(),
                      -std::numeric_limits<double>::infinity(),
                      -657435.0,  // 99-12-31
                      2958466.0,  // 10000-01-01
                      1e300};
  for (DATE d : bad) {
    SCOPED_TRACE(d);
    DateParts p;
    EXPECT_FALSE(DateToParts(d, &p));
    std::u16string out = u"kept";
    EXPECT_FALSE(FormatDateTime(d, u"yyyy", &out, true, 0));
    EXPECT_EQ(out, u"kept");
    EXPECT_EQ(FormatCTime(u"%C", d), u"");
    EXPECT_EQ(FormatIsoDateTime(d, true), u"");
    EXPECT_EQ(FormatIsoDateTime(d, false), u"");
  }
}

TEST_F(DateTimeTest, PatternsInBothDialects) {
  const DATE evening = At(2026, 12, 4, 22, 5, 9);
  const DATE afternoon = At(2026, 12, 4, 14, 5, 0, 125000);
  const DATE morning = At(2026, 12, 4, 9, 7, 3, 960000);
  const DATE midnight = At(2026, 12, 4, 0, 30, 0);
  const DATE noon = At(2026, 12, 4, 12, 0, 0);
  // This time is 0.4 ms short of the next second. Seconds truncate to 59, and milliseconds round
  // to (999600 + 500) / 1000 = 1000, which % 1000 makes 0, so the result is 10:15:59.000 rather
  // than 10:16:00.000.
  const DATE almostMinute = At(2026, 12, 4, 10, 15, 59, 999600);
  struct Case {
    DATE date;
    const char* pattern;
    bool dialect;
    const char* expected;
  };
  const Case cases[] = {
      {evening, "yyyy-MM-dd HH:mm:ss", true, "2026-12-04 22:05:09"},
      {evening, "yyyy-MM-dd HH:mm:ss", false, "2026-MM-04 HH:12:09"},
      {afternoon, "dd.mm.yyyy hh:nn AM/PM", false, "04.12.2026 02:05 PM"},
      // Names.
      {evening, "dddd", false, "Freitag"},
      {evening, "ddd d", true, "Fr 4"},
      {evening, "ddddd", false, "ddddd"},
      {evening, "mmmm mmm m", false, "Dezember Dez 12"},
      {evening, "MMMM MMM M mmm", true, "Dezember Dez 12 mmm"},
      {evening, "MMMMM", true, "MMMMM"},
      // Seconds truncate, milliseconds round without carrying.
      {almostMinute, "HH:mm:ss.fff", true, "10:15:59.000"},
      {almostMinute, "hh:nn:ss", false, "10:15:59"},
      // Fractions.
      {afternoon, "f ff fff ffff", true, "1 13 125 ffff"},
      {morning, "f|ff|fff", true, "10|96|960"},
      {morning, "fff", false, "fff"},
      // Designators and the 12-hour clock.
      {afternoon, "h t tt ttt", true, "2 P PM ttt"},
      {afternoon, "h t", false, "14 t"},
      {midnight, "hh:nn AM/PM", false, "12:30 AM"},
      {midnight, "h", true, "12"},
      {noon, "h am/pm", false, "12 pm"},
      {morning, "h A/P", false, "9 A"},
      {morning, "h a/p", false, "9 a"},
      {afternoon, "a/p AM/PM", false, "a/p PM"},     // AM/PM is preferred
      {afternoon, "AM/PM AM/PM", false, "PM AM/PM"},  // only the first is replaced
      {afternoon, "am/pm", true, "a5/p5"},            // no designator; m is the minute
      // Runs the table does not list stay as they are.
      {evening, "y yy yyy yyyy yyyyy", true, "26 26 yyy 2026 yyyyy"},
      {At(2005, 1, 2, 3, 4, 5), "y/m/d h:n:s", false, "5/1/2 3:4:5"},
      {evening, "zz n H hhh sss", false, "zz 5 H hhh sss"},
      {evening, "n z", true, "n z"},
      // Escapes and references without a text server.
      {evening, "\\yyyy \\\\ \\", false, "yyyy \\ "},
      {evening, "#d#", true, "#4#"},
      {evening, "#d#", false, "#4#"},
      // Outside the 32-bit years.
      {At(2100, 3, 1, 23, 59, 58), "yyyy-MM-dd HH:mm:ss dddd", true,
       "2100-03-01 23:59:58 Montag"},
      {At(1850, 6, 15, 12, 30, 45), "yyyy-MM-dd HH:mm:ss ddd", true, "1850-06-15 12:30:45 Sa"},
      {At(100, 1, 1, 0, 0, 0), "yyyy-MM-dd", true, "0100-01-01"},
      {At(2026, 12, 4, 0, 0, 0), "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + (c.dialect ? " (true)" : " (false)"));
    EXPECT_EQ(Format(c.date, c.pattern, c.dialect), c.expected);
  }
}

TEST_F(DateTimeTest, CTimeFields) {
  const DATE evening = At(2026, 12, 4, 22, 5, 9);
  struct Case {
    DATE date;
    const char* pattern;
    const char* expected;
  };
  // Unlike the pattern formatter, this one lets a fraction carry: 23:59:59.6 on 2100-02-28 prints
  // as 2100-03- 1 00:00:00. %D pads the day with a space, and conversions such as %x and %% give
  // four spaces. %C is empty at or before the Unix epoch and gives 1970 one second after it.
  const Case cases[] = {
      {evening, "%C-%O-%D", "2026-12- 4"},
      {evening, "%02C", "26"},
      {evening, "%Y %04Y %09C %00C|", "26 26 2026 |"},
      {evening, "%T:%I:%S %H %P", "22:05:09 10 PM"},
      {At(2026, 12, 14, 12, 1, 2), "%D %H %P", "14 12 AM"},
      {At(2026, 12, 14, 0, 1, 2), "%H %T", "00 00"},
      {evening, "%M %W %Z %01M %02W %01D", "Dec Fri MEZ D Fr 4"},
      {evening, "[%x][%03x][%1C][%%]", "[    ][   ][    C][    ]"},
      {evening, "100%", "100"},
      {evening, "%07", ""},
      {At(2100, 2, 28, 23, 59, 59, 600000), "%C-%O-%D %T:%I:%S", "2100-03- 1 00:00:00"},
      {At(1970, 1, 1, 0, 0, 0), "%C", ""},
      {At(1970, 1, 1, 0, 0, 1), "%C", "1970"},
      {At(1850, 6, 15, 12, 0, 0), "%C", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(kx::Utf16ToUtf8(FormatCTime(kx::Utf8ToUtf16(c.pattern), c.date)), c.expected);
  }
}

TEST_F(DateTimeTest, IsoForm) {
  struct Case {
    const char* zone;
    DATE date;
    bool utc;
    const char* expected;
  };
  // Milliseconds round half up without carrying: .1234 s gives 123 and .1235 s gives 124. With utc
  // false, only the calendar date goes through the zone; the clock fields print as stored.
  const Case cases[] = {
      {"Europe/Berlin", At(2026, 12, 4, 22, 5, 9, 123400), false, "2026-12-04T22:05:09.123"},
      {"Europe/Berlin", At(2026, 12, 4, 22, 5, 9, 123500), true, "2026-12-04T22:05:09.124"},
      {"UTC", At(2026, 12, 4, 10, 15, 59, 999600), false, "2026-12-04T10:15:59.000"},
      {"Europe/Berlin", At(2100, 3, 1, 1, 2, 3), false, "2100-03-01T01:02:03.000"},
      {"Europe/Berlin", At(1850, 6, 15, 12, 30, 45), false, "1850-06-15T12:30:45.000"},
      {"UTC", At(100, 1, 1, 0, 0, 0), true, "0100-01-01T00:00:00.000"},
      // The local calendar date is that of 08:00 UTC: twelve hours west of
      // UTC that is the evening before.
      {"Etc/GMT+12", At(2026, 12, 4, 9, 0, 0), false, "2026-12-03T09:00:00.000"},
      {"Etc/GMT+12", At(2026, 12, 4, 9, 0, 0), true, "2026-12-04T09:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.expected);
    SetZone(c.zone);
    EXPECT_EQ(kx::Utf16ToUtf8(FormatIsoDateTime(c.date, c.utc)), c.expected);
  }
}

TEST_F(DateTimeTest, NowThroughTheClockSeam) {
  FixedClock clock;
  kx::Env* previous = kx::Env::SetForTesting(&clock);
  struct Case {
    const char* zone;
    int64_t now;
    bool utc;
    const char* expected;
  };
  // GetNowAsDate truncates to the millisecond, so 250999 µs gives .250. For local time it adds
  // tm_gmtoff, which is 3600 s in Berlin in December and 7200 s in July. The negative value is 365
  // days before the epoch.
  const Case cases[] = {
      // 2026-12-12 13:14:15.678 UTC: standard time in Berlin.
      {"Europe/Berlin", 1797081255678000, false, "2026-12-12T14:14:15.678"},
      {"Europe/Berlin", 1797081255678000, true, "2026-12-12T13:14:15.678"},
      // 2026-07-01 10:00:00.250 UTC: daylight saving time.
      {"Europe/Berlin", 1782900000250999, false, "2026-07-01T12:00:00.250"},
      {"Europe/Berlin", 1782900000250999, true, "2026-07-01T10:00:00.250"},
      {"UTC", 1782900000250000, false, "2026-07-01T10:00:00.250"},
      // Before 1970 and after 2038.
      {"UTC", -1000000LL * 86400 * 365, true, "1969-01-01T00:00:00.000"},
      {"Europe/Berlin", 4102444800000000, false, "2100-01-01T01:00:00.000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + c.expected);
    SetZone(c.zone);
    clock.now = c.now;
    // utc true prints the DATE's clock without a second zone lookup, so the local/UTC difference
    // comes from GetNowAsDate alone.
    EXPECT_EQ(kx::Utf16ToUtf8(FormatIsoDateTime(GetNowAsDate(c.utc), true)), c.expected);
  }
  // Restores the previous Env; the loop holds no ASSERT that could return before this line.
  kx::Env::SetForTesting(previous);
}

// A text server of the test's own, published in the fake controller's
// running-object table; it answers from a map and records the queries.
class ScriptedTextServer final : public IKXTextServer {
 public:
  // Only IUnknown and IKXTextServer are offered; any other interface is refused and *ppv is left
  // null.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_IKXTextServer) return E_NOINTERFACE;
    *ppv = static_cast<IKXTextServer*>(this);
    return S_OK;
  }
  // Fixed counts: the object is a fixture member, so the fixture sets its lifetime and Release
  // never deletes it.
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetTextById(LONG, LONG, LONG, BSTR*) override { return E_NOTIMPL; }
  // Records every call before looking up, so tests can count queries even for keys with no text.
  // The lookup matches (group, key) exactly, case included; a missing pair answers S_FALSE with a
  // null text, which QueryGroupText turns into an empty string.
  HRESULT GetGroupText(LONG language, BSTR key, LONG group, LONG, BSTR* text,
                       LONG* id) override {
    std::u16string k(kx::AsView(key));
    queries.push_back({language, group, kx::Utf16ToUtf8(k)});
    *text = nullptr;
    *id = 0;
    auto it = texts.find({group, k});
    if (it == texts.end()) return S_FALSE;
    *text = SysAllocStringLen(it->second.data(), static_cast<uint32_t>(it->second.size()));
    *id = 1;
    return S_OK;
  }
  HRESULT AddText(LONG, LONG, BSTR, LONG, BSTR) override { return E_NOTIMPL; }
  HRESULT PrepareTextReference(LONG, BSTR, LONG, BSTR*, LONG*) override { return E_NOTIMPL; }
  HRESULT LookupTextKey(BSTR, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT ResolveText(LONG, BSTR, LONG, BSTR*) override { return E_NOTIMPL; }

  struct Query {
    LONG language;
    LONG group;
    std::string key;
    // The defaulted == lets EXPECT_EQ compare whole queries.
    bool operator==(const Query&) const = default;
  };
  std::map<std::pair<LONG, std::u16string>, std::u16string> texts;
  std::vector<Query> queries;
};

// With the fake controller registered under the controller's ProgID.
class DateTimeWithRuntime : public DateTimeTest {
 protected:
  // Registers the fake controller under the controller's ProgID, and the fake text server class,
  // in this test's registry. It then creates the controller's running-object table directly so
  // tests can publish into it.
  void SetUp() override {
    DateTimeTest::SetUp();
    const std::string module = kxtest::BuiltModule("logserver_fake_runtime");
    registry_.RegisterClass(CLSID_FakeController, module, "Kestrix7.Manager.IFController.3");
    registry_.RegisterClass(CLSID_FakeTextServer, module);
    ASSERT_EQ(CoCreateInstance(CLSID_FakeController, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IKXRunningObjects, rot_.PutVoid()),
              S_OK);
  }
  // Revokes whatever was published, so no entry pointing at scripted_ remains after the test; the
  // base TearDown runs after it.
  void TearDown() override {
    if (rot_) rot_->RevokeRunningObject(CLSID_KXTextServer);
    DateTimeTest::TearDown();
  }
  // Publishes an instance of the fake text server class under CLSID_KXTextServer, the CLSID that
  // OpenTextServer asks for.
  void PublishFakeTextServer() {
    ComPtr<IUnknown> text;
    ASSERT_EQ(CoCreateInstance(CLSID_FakeTextServer, nullptr, CLSCTX_INPROC_SERVER,
                               IID_IUnknown, text.PutVoid()),
              S_OK);
    rot_->RegisterRunningObject(CLSID_KXTextServer, text.get());
  }
  void PublishScripted() { rot_->RegisterRunningObject(CLSID_KXTextServer, &scripted_); }
  // Writes the same HKLM key and value name that ConfiguredLanguage reads, in this test's
  // registry.
  void SetRegistryLanguage(const kx::reg::Value& value) {
    kx::reg::Registry reg(registry_.path());
    ASSERT_TRUE(reg.SetValue(kx::reg::Hive::kLocalMachine, "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.0",
                             "LCID", value)
                    .ok());
  }

  ScriptedTextServer scripted_;  // outlives its entry in the table
  ComPtr<IKXRunningObjects> rot_;
};

TEST_F(DateTimeWithRuntime, ReferencesThroughTheFakeTextServer) {
  // evening is Friday 2026-12-04 at 22:05:09. In dialect true the run letters inside an unresolved
  // reference still apply, so without a text server "#@LongTime#" becomes #@LongTi5e#, because m
  // is the minute.
  const DATE evening = At(2026, 12, 4, 22, 5, 9);
  // No text server published yet: references stay literal.
  EXPECT_EQ(Format(evening, "#@LongTime#", true), "#@LongTi5e#");
  PublishFakeTextServer();
  struct Case {
    const char* pattern;
    bool dialect;
    const char* expected;
  };
  // The 20-letter key has no "#" in the 20 units after the opening one, so no query is made and
  // the text is read as a pattern. d is the day 4, f the tenth of a second 0, h the 12-hour 10, m
  // the minute 5, s the second 9 and t the designator P. In the dialect-false row, n is the minute
  // 5 and m the month 12.
  const Case cases[] = {
      {"#@LongTime#", true, "22:05:09"},
      {"[#@LongTime#] dd", true, "[22:05:09] 04"},
      {"#@ShortTime#", true, "#@ShortTime#"},  // empty answer
      {"#@LongTime#", false, "#@Lo5gTi12e#"},  // dialect false: no references
      {"#unknown#", true, "#unknown#"},
      // A key of 19 units is looked up; a longer one leaves "#" literal.
      {"#abcdefghijklmnopqrs#", true, "#abcdefghijklmnopqrs#"},
      {"#abcdefghijklmnopqrst#", true, "#abc4e0g10ijkl5nopqr9P#"},
      {"#@LongTime", true, "#@LongTi5e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    EXPECT_EQ(Format(evening, c.pattern, c.dialect), c.expected);
  }
}

TEST_F(DateTimeWithRuntime, ReferenceGroupLanguageAndDepth) {
  ScriptedTextServer& server = scripted_;
  // The keys use the case the patterns use, because the scripted server matches exactly. -114 is
  // the group the formatter uses for the three time keys, and -113 is used for any other key.
  server.texts[{-114, u"@longtime"}] = u"HH:mm";
  server.texts[{-113, u"stamp"}] = u"yyyy #@longtime#";
  // Each expansion writes x and goes one level deeper. At depth 3 the reference is refused and
  // #loop# is copied as is, giving xxx#loop#.
  server.texts[{-113, u"loop"}] = u"x#loop#";
  PublishScripted();
  const DATE evening = At(2026, 12, 4, 22, 5, 9);

  // No LCID in the registry: German.
  EXPECT_EQ(Format(evening, "#@longtime#", true), "22:05");
  // lcid 0 with no registry value resolves to 1031, and @longtime equals @LongTime when case is
  // ignored, hence group -114.
  EXPECT_EQ(server.queries.back(), (ScriptedTextServer::Query{1031, -114, "@longtime"}));

  SetRegistryLanguage(kx::reg::Value::Dword(1033));
  EXPECT_EQ(Format(evening, "#stamp#", true), "2026 22:05");
  // Three queries: the first call's, then #stamp# in -113, then the nested #@longtime# in -114.
  // Both of the last two use the language resolved once for the call.
  ASSERT_EQ(server.queries.size(), 3u);
  EXPECT_EQ(server.queries[1], (ScriptedTextServer::Query{1033, -113, "stamp"}));
  EXPECT_EQ(server.queries[2], (ScriptedTextServer::Query{1033, -114, "@longtime"}));

  // An explicit language wins over the registry's.
  Format(evening, "#stamp#", true, 1036);
  // The explicit language is used as given, without a registry read.
  EXPECT_EQ(server.queries.back().language, 1036);

  // A value of the wrong type counts as missing.
  SetRegistryLanguage(kx::reg::Value::String("1033"));
  Format(evening, "#stamp#", true);
  // The language is back to the default, although the string holds a number.
  EXPECT_EQ(server.queries.back().language, 1031);

  // A text that refers to itself ends after a few levels.
  EXPECT_EQ(Format(evening, "#loop#", true), "xxx#loop#");
}

TEST_F(DateTimeWithRuntime, LoadDateNamesFromTheTextServer) {
  ScriptedTextServer& server = scripted_;
  // Key "6" fills index 5, Friday in the Sunday-based tables, because LoadDateNames asks for keys
  // 1..7 and stores each at i - 1.
  server.texts[{-106, u"6"}] = u"Friday";
  server.texts[{-108, u"6"}] = u"";  // an empty answer keeps the default
  // The answer is 60 units long and is cut to 49 when stored.
  server.texts[{-107, u"12"}] = std::u16string(60, u'x');
  server.texts[{-109, u"12"}] = u"Dec";
  PublishScripted();
  SetRegistryLanguage(kx::reg::Value::Dword(1033));

  LoadDateNames();
  const DATE friday = At(2026, 12, 4, 22, 5, 9);
  // ddd keeps Fr because the empty answer is ignored, and mmm takes Dec.
  EXPECT_EQ(Format(friday, "dddd ddd mmm", false), "Friday Fr Dec");
  EXPECT_EQ(Format(friday, "mmmm", false), std::string(49, 'x'));
  // Thursday, key "5", got no answer and keeps its default.
  EXPECT_EQ(Format(At(2026, 12, 3, 0, 0, 0), "dddd", false), "Donnerstag");

  // There are 7 days and 12 months with two groups each, so 38 queries. Days come first, with -108
  // before -106 for each key, then months, with -109 before -107.
  ASSERT_EQ(server.queries.size(), 2u * 7 + 2u * 12);
  EXPECT_EQ(server.queries[0], (ScriptedTextServer::Query{1033, -108, "1"}));
  EXPECT_EQ(server.queries[1], (ScriptedTextServer::Query{1033, -106, "1"}));
  EXPECT_EQ(server.queries[14], (ScriptedTextServer::Query{1033, -109, "1"}));
  EXPECT_EQ(server.queries[15], (ScriptedTextServer::Query{1033, -107, "1"}));
  EXPECT_EQ(server.queries.back(), (ScriptedTextServer::Query{1033, -107, "12"}));

  // The reset restores the built-in table, so Friday's long name is the default again.
  ResetDateNames();
  EXPECT_EQ(Format(friday, "dddd", false), "Freitag");
}

// With no controller, OpenTextServer returns null and LoadDateNames returns before querying.
// 2026-03-01 is a Sunday, and March has the same short and long name in the default table.
TEST_F(DateTimeTest, LoadDateNamesWithoutControllerKeepsTheDefaults) {
  LoadDateNames();
  EXPECT_EQ(Format(At(2026, 3, 1, 0, 0, 0), "dddd ddd mmmm mmm", false), "Sonntag So März März");
}

}  // namespace
}  // namespace kxfmt
