/*
 * Tests of the request parsers, each fed a literal string, parameter list or JSON body, checking
 * either the values parsed out or the field and message put in the InputError on refusal. No
 * server or file is involved. The time test alone changes process state: it sets TZ to
 * Europe/Berlin and unsets it at its end, so its results depend on the system's zone database.
 */
#include "request_parsing.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

namespace kxlogd {
namespace {

// Blank-led lines, a CRLF ending and the same token key twice are all accepted; a token line with
// no user gets kDefaultTokenUser, and cors_origins is split at commas with the blanks around each
// origin dropped.
TEST(Settings, DefaultsAndRepeatedTokens) {
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseSettings("# comment\n token_ro = aaaaaaaaaaaaaaaa\ntoken_ro=bbbbbbbbbbbbbbbb  alice\r\n"
                            "port = 0\ncors_origins = http://a, http://b\n",
                            &s, &error))
      << error;
  EXPECT_EQ(s.bind, "127.0.0.1");
  EXPECT_EQ(s.port, 0);
  EXPECT_EQ(s.maxBody, 1048576u);
  EXPECT_EQ(s.maxHeader, 8192u);
  EXPECT_EQ(s.tokens, (std::vector<TokenSetting>{{"aaaaaaaaaaaaaaaa", "kxlogd", Role::kRead, ""},
                                                  {"bbbbbbbbbbbbbbbb", "alice", Role::kRead, ""}}));
  EXPECT_EQ(s.corsOrigins, (std::vector<std::string>{"http://a", "http://b"}));
  EXPECT_EQ(s.maxStreams, 256u);
  EXPECT_EQ(s.www, "");
  EXPECT_TRUE(s.localSocket);
  // Parsed into the same Settings as before; only localSocket is checked here, so this says
  // nothing about whether earlier tokens are kept.
  ASSERT_TRUE(ParseSettings("local_socket = off\ntoken_rw = aaaaaaaaaaaaaaaa", &s, &error)) << error;
  EXPECT_FALSE(s.localSocket);
}

// Each role's key, token_ro and token_rw as read and write, and a token
// limited to one machine; the role names as the API's refusals give them.
TEST(Settings, TokenRolesUsersAndMachines) {
  Settings s;
  std::string error;
  // token_ro and token_rw are older spellings of the read and write roles; "machine=S7" after the
  // user limits that token to one machine.
  ASSERT_TRUE(ParseSettings("token_read = r000000000000000\ntoken_annotate = a000000000000000 auditor\n"
                            "token_write = w000000000000000 anna machine=S7\n"
                            "token_admin = d000000000000000 boss\ntoken_ro = o000000000000000\n"
                            "token_rw = x000000000000000 writer\n",
                            &s, &error))
      << error;
  EXPECT_EQ(s.tokens, (std::vector<TokenSetting>{
                          {"r000000000000000", "kxlogd", Role::kRead, ""},
                          {"a000000000000000", "auditor", Role::kAnnotate, ""},
                          {"w000000000000000", "anna", Role::kWrite, "S7"},
                          {"d000000000000000", "boss", Role::kAdmin, ""},
                          {"o000000000000000", "kxlogd", Role::kRead, ""},
                          {"x000000000000000", "writer", Role::kWrite, ""},
                      }));
  EXPECT_STREQ(RoleName(Role::kRead), "read");
  EXPECT_STREQ(RoleName(Role::kAnnotate), "annotate");
  EXPECT_STREQ(RoleName(Role::kWrite), "write");
  EXPECT_STREQ(RoleName(Role::kAdmin), "admin");
}

TEST(Settings, TlsFilesGoTogether) {
  Settings s;
  std::string error;
  ASSERT_TRUE(ParseSettings("tls_cert = /etc/k/cert.pem\ntls_key = /etc/k/key.pem\nplain_http = anywhere\n",
                            &s, &error))
      << error;
  EXPECT_EQ(s.tlsCert, "/etc/k/cert.pem");
  EXPECT_EQ(s.tlsKey, "/etc/k/key.pem");
  EXPECT_TRUE(s.plainHttp);
  // A certificate without its key is refused as a whole-file rule, so this error, unlike the
  // per-line ones, names no line.
  EXPECT_FALSE(ParseSettings("tls_cert = /etc/k/cert.pem\n", &s, &error));
  EXPECT_EQ(error, "tls_cert and tls_key go together");
}

TEST(Settings, RefusedLines) {
  for (const char* text : {"port = 70000", "port = -1", "bogus = 1", "token_rw = short",
                           "max_body = 0", "max_header = 10", "max_streams = 100001",
                           "token_ro = aaaaaaaaaaaaaaaa two words", "token_ro = aaaaaaaaaaaaaaaa a\x01b",
                           "token_write = aaaaaaaaaaaaaaaa anna machine=", "token_owner = aaaaaaaaaaaaaaaa",
                           "token_write = aaaaaaaaaaaaaaaa anna machine=S7 more",
                           "no equals sign", "local_socket = yes", "plain_http = yes"}) {
    Settings s;
    std::string error;
    EXPECT_FALSE(ParseSettings(text, &s, &error)) << text;
    EXPECT_NE(error.find("line 1"), std::string::npos) << error;
  }
}

TEST(QueryString, DecodesAndRefusesBadEscapes) {
  Params p;
  InputError e;
  // "%20" and "+" both become a blank, the empty piece between "&&" is dropped, a key without "="
  // gets an empty value, and repeated keys stay as separate pairs in order.
  ASSERT_TRUE(ParseQueryString("a=x%20y+z&logbook=A&logbook=B&&flag", &p, &e));
  EXPECT_EQ(p, (Params{{"a", "x y z"}, {"logbook", "A"}, {"logbook", "B"}, {"flag", ""}}));
  // A "%" at the end, one hex digit, non-hex digits, and a bad escape in the key are each refused.
  for (const char* bad : {"a=%", "a=%4", "a=%zz", "%=1"}) EXPECT_FALSE(ParseQueryString(bad, &p, &e)) << bad;
}

TEST(LogbookNames, HostileNamesRefused) {
  // Blanks, inner dots and non-ASCII UTF-8 letters are allowed.
  for (const char* ok : {"Early-2026-12-11", "Shift A", "x.y", "Füllstand"}) {
    EXPECT_TRUE(IsAcceptableLogbookName(ok)) << ok;
  }
  // Built as std::string so the embedded NUL survives; 121 bytes is one over kMaxLogbookName.
  for (std::string bad : {std::string("../x"), std::string(".."), std::string("."), std::string(""),
                          std::string("a/b"), std::string("a\\b"), std::string("a\"b"),
                          std::string("a'b"), std::string("x;DROP"), std::string("a\nb"),
                          std::string("a\0b", 3), std::string(121, 'x'), std::string("\xff\xfe")}) {
    EXPECT_FALSE(IsAcceptableLogbookName(bad)) << bad;
  }
}

TEST(Cursor, RoundTripAndPinnedForm) {
  const Cursor c{46000.25, "Late-2026-12-11", 42};
  const std::string text = EncodeCursor(c);
  // Pinned: a version byte 1, the DATE's bits, the ID, the name; base64url.
  EXPECT_EQ(text, "AQAAAAAIduZAKgAAAExhdGUtMjAyNi0xMi0xMQ");
  Cursor back;
  ASSERT_TRUE(DecodeCursor(text, &back));
  EXPECT_EQ(back.time, c.time);
  EXPECT_EQ(back.logbook, c.logbook);
  EXPECT_EQ(back.id, 42);
  // Empty and one-character texts are too short to hold a cursor, a trailing "=" is refused
  // because the form has no padding, and a well-formed cursor whose name breaks the logbook-name
  // rules is refused too.
  for (const char* bad : {"", "A", "AQAAAAAIduZAKgAAAExhdGUtMjAyNi0xMi0xMQ=", "AgAAAAAIduZAKgAAAExhdGU",
                          "AQAAAAAIduZAKgAAAC4uL3g" /* "../x" */}) {
    EXPECT_FALSE(DecodeCursor(bad, &back)) << bad;
  }
}

// a before b: same time, and "b" precedes "C" ignoring case. b before c: "C" and "c" tie without
// case, so ID 1 beats 2. c before d: time 1 beats 2 although "c" follows "a".
TEST(Cursor, OrderIsTimeThenLogbookWithoutCaseThenId) {
  const Cursor a{1.0, "b", 9}, b{1.0, "C", 1}, c{1.0, "c", 2}, d{2.0, "a", 1};
  EXPECT_LT(CompareEntries(a, b), 0);
  EXPECT_LT(CompareEntries(b, c), 0);
  EXPECT_LT(CompareEntries(c, d), 0);
  EXPECT_EQ(CompareEntries(c, c), 0);
}

TEST(Times, ZonesBecomeLocalTime) {
  // TZ must be set before tzset for the zone to take effect. Berlin is UTC+2 in July, so 10:00Z
  // and 12:30+02:30 are both 12:00 local; the times are compared within 1e-9, not exactly.
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  DATE local = 0, plain = 0;
  ASSERT_TRUE(ParseIsoTime("2026-07-01T10:00:00Z", &local));
  ASSERT_TRUE(ParseIsoTime("2026-07-01T12:00:00", &plain));
  EXPECT_NEAR(local, plain, 1e-9);
  ASSERT_TRUE(ParseIsoTime("2026-07-01T12:30:00+02:30", &local));
  EXPECT_NEAR(local, plain, 1e-9);
  EXPECT_EQ(UtcIsoOf(plain), "2026-07-01T10:00:00.000Z");
  // Across both changes of the clock, and twice in one minute.
  for (const auto& [wall, utc] : std::vector<std::pair<const char*, const char*>>{
           {"2026-03-29T01:59:59.500", "2026-03-29T00:59:59.500Z"},
           {"2026-03-29T03:00:00", "2026-03-29T01:00:00.000Z"},
           {"2026-03-29T03:00:30", "2026-03-29T01:00:30.000Z"},
           {"2026-10-25T01:59:00", "2026-10-24T23:59:00.000Z"},
           {"2026-10-25T03:00:00", "2026-10-25T02:00:00.000Z"},
           {"2026-12-31T23:59:59.999", "2026-12-31T22:59:59.999Z"}}) {
    // Clocks go from 02:00 to 03:00 on 29 March, so 01:59:59.500 is still UTC+1 and 03:00 already
    // UTC+2. On 25 October 01:59 is still UTC+2, giving 23:59 the day before, and 03:00 is UTC+1.
    // Milliseconds must survive the round trip.
    DATE d = 0;
    ASSERT_TRUE(ParseIsoTime(wall, &d)) << wall;
    EXPECT_EQ(UtcIsoOf(d), utc) << wall;
  }
  EXPECT_EQ(LocalIsoOf(plain), "2026-07-01T12:00:00.000");
  // A date without a time, month 13, a word, and an offset of 25 hours are refused.
  for (const char* bad : {"2026-07-01", "2026-13-01T00:00", "yesterday", "2026-07-01T10:00:00+25:00"}) {
    EXPECT_FALSE(ParseIsoTime(bad, &local)) << bad;
  }
  // Leaves TZ unset rather than as it was before the test.
  unsetenv("TZ");
  tzset();
}

TEST(Bodies, EntriesAndTheirErrors) {
  std::vector<EntryInput> e;
  InputError err;
  // A numeric event comes back as its decimal string "1001", and a body without time gives 0,
  // meaning now.
  ASSERT_TRUE(ParseEntriesBody(R"({"category":"Alarm","event":1001,"text":"t","param2":-5})", 10, &e, &err));
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].category, "Alarm");
  EXPECT_EQ(e[0].event, "1001");
  EXPECT_EQ(e[0].param2, -5);
  EXPECT_EQ(e[0].time, 0);
  // Each refused body names the field at fault: a missing member, category 0, param2 of 2^32
  // (beyond int32_t), an unknown member under its own name, or an array element with an "[index]."
  // prefix. An empty array or non-JSON names no field.
  struct Case {
    const char* body;
    const char* field;
  } cases[] = {
      {R"({"event":1})", "category"},
      {R"({"category":1})", "event"},
      {R"({"category":0,"event":1})", "category"},
      {R"({"category":1,"event":1,"param2":4294967296})", "param2"},
      {R"({"category":1,"event":1,"time":"soon"})", "time"},
      {R"({"category":1,"event":1,"extra":1})", "extra"},
      {R"([{"category":1,"event":1},{"category":1}])", "[1].event"},
      {R"([])", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseEntriesBody(c.body, 10, &e, &err)) << c.body;
    EXPECT_EQ(err.field, c.field) << c.body;
  }
}

// What the stores would cut (a NUL, more units than the column keeps) is
// refused naming the field and its limit; the limits count UTF-16 units,
// so a character beyond U+FFFF counts two.
TEST(Bodies, EntryFieldsTheStoresWouldCutAreRefused) {
  // Built with nlohmann::json so a NUL or a four-byte character reaches the parser properly
  // escaped.
  auto body = [](const std::string& field, const std::string& value) {
    return nlohmann::json{{"category", 1}, {"event", 1}, {field, value}}.dump();
  };
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E, two units
  // 1021 ASCII units plus the two-unit clef make exactly 1023, accepted; 1022 plus the clef make
  // 1024, refused. An empty machine is refused, though leaving machine out is allowed.
  struct Case {
    std::string field, value;
    bool ok;
  } cases[] = {
      {"text", std::string(1023, 'a'), true},
      {"text", std::string(1024, 'a'), false},
      {"text", std::string(1021, 'a') + clef, true},
      {"text", std::string(1022, 'a') + clef, false},
      {"text", std::string(300, 'a') + "\xC3\xA4", true},
      {"text", std::string("a\0b", 3), false},
      {"param1", std::string(255, 'p'), true},
      {"param1", std::string(256, 'p'), false},
      {"machine", std::string(100, 'm'), true},
      {"machine", std::string(101, 'm'), false},
      {"machine", "", false},
  };
  for (const Case& c : cases) {
    std::vector<EntryInput> e;
    InputError err;
    EXPECT_EQ(ParseEntriesBody(body(c.field, c.value), 10, &e, &err), c.ok) << c.field << " " << c.value.size();
    if (!c.ok) {
      EXPECT_EQ(err.field, c.field);
    } else if (c.field == "machine") {
      EXPECT_EQ(e[0].machine, c.value);
    }
  }
  std::vector<EntryInput> e;
  InputError err;
  ASSERT_FALSE(ParseEntriesBody(body("text", std::string(1024, 'a')), 10, &e, &err));
  EXPECT_EQ(err.message, "at most 1023 UTF-16 code units");
}

TEST(EntryQuery, ParametersAndErrors) {
  // "A,B" and a second logbook "C" combine into A, B, C in order; a limit of 10000 equals
  // kMaxLimit and passes.
  Params p{{"logbook", "A,B"}, {"logbook", "C"}, {"category", "Alarm"}, {"event", "High,Low"},
           {"limit", "10000"}, {"from", "2026-01-01T00:00:00"}};
  EntryQuery q;
  InputError e;
  ASSERT_TRUE(ParseEntryQuery(p, &q, &e)) << e.field << e.message;
  EXPECT_EQ(q.logbooks, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(q.events.size(), 2u);
  EXPECT_EQ(q.limit, 10000u);
  // The same q and e are reused across cases. The limit must be 1 to 10000, "High" passes beside a
  // category but is refused alone, a from later than to names "to", and an unknown parameter such
  // as sort is refused.
  struct Case {
    Params params;
    const char* field;
  } cases[] = {
      {{{"limit", "10001"}}, "limit"},
      {{{"limit", "0"}}, "limit"},
      {{{"logbook", "../x"}}, "logbook"},
      {{{"cursor", "zzz"}}, "cursor"},
      {{{"event", "High"}}, "event"},
      {{{"from", "2026-02-01T00:00"}, {"to", "2026-01-01T00:00"}}, "to"},
      {{{"sort", "desc"}}, "sort"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseEntryQuery(c.params, &q, &e)) << c.field;
    EXPECT_EQ(e.field, c.field);
  }
}

}  // namespace
}  // namespace kxlogd
