// The entry JSON of pages and live-tail events, written without building a
// JSON object: the exact text of one event, and strings that need escaping
// or replacing read back as a JSON parser sees them.
#include "api.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kxlogd {
namespace {

EntryRow Row(std::string text) {
  EntryRow r;
  r.key = {46000.25, "Early", 42};  // 2025-12-09T06:00:00 local
  r.category = 1001;
  r.categoryName = "Alarm";
  r.event = 1002;
  r.eventName = "Low";
  r.user = "anna";
  r.machine = "station1";
  r.text = std::move(text);
  r.param1 = "T1";
  r.param2 = -7;
  return r;
}

// The JSON of the event's data line.
std::string DataOf(const std::string& event) {
  const size_t at = event.find("\ndata: ") + 7;
  return event.substr(at, event.find('\n', at) - at);
}

TEST(EntryJson, OneEventExactly) {
  setenv("TZ", "UTC", 1);
  tzset();
  const EntryRow row = Row("Tank 1 low");
  const std::string cursor = EncodeCursor(row.key);
  EXPECT_EQ(EntryEvent(row),
            "id: " + cursor + "\nevent: entry\ndata: "
            R"({"category":1001,"categoryName":"Alarm","cursor":")" + cursor +
            R"(","event":1002,"eventName":"Low","hasNotes":false,"id":42,"logbook":"Early",)"
            R"("machine":"station1","param1":"T1","param2":-7,"reference":null,"text":"Tank 1 low",)"
            R"("time":"2025-12-09T06:00:00.000","user":"anna","utc":"2025-12-09T06:00:00.000Z"})"
            "\n\n");
  unsetenv("TZ");
  tzset();
}

TEST(EntryJson, StringsReadBackAsWritten) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"say \"hi\" \\ there", "say \"hi\" \\ there"},
      {"line\nbreak\r\ttab\b\f", "line\nbreak\r\ttab\b\f"},
      {std::string("nul\0and\x01\x1f", 10), std::string("nul\0and\x01\x1f", 10)},
      {"Füllstand hoch", "Füllstand hoch"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},  // invalid UTF-8 becomes U+FFFD
  };
  for (const auto& [text, expected] : cases) {
    EntryRow row = Row(text);
    row.reference = "$5001|" + text;
    row.hasNotes = true;
    const std::string data = DataOf(EntryEvent(row));
    const nlohmann::json j = nlohmann::json::parse(data);
    EXPECT_EQ(j["text"], expected) << data;
    EXPECT_EQ(j["reference"], "$5001|" + expected) << data;
    EXPECT_EQ(j["hasNotes"], true) << data;
    EXPECT_EQ(j.size(), 16u) << data;
  }
}

// The bearer scheme in any letter case, blanks after it; the highest role
// of the tokens that match; nothing for another scheme or an unknown token.
TEST(TokenCheck, SchemeRolesAndUsers) {
  const TokenCheck tokens({{"r000000000000000", "kxlogd", Role::kRead, ""},
                           {"w000000000000000", "anna", Role::kWrite, "S7"},
                           {"d000000000000000", "boss", Role::kAdmin, ""}});
  struct Case {
    const char* authorization;
    std::optional<Role> role;
    const char* user;
  } cases[] = {
      {"Bearer r000000000000000", Role::kRead, "kxlogd"},
      {"bearer w000000000000000", Role::kWrite, "anna"},
      {"BEARER  \td000000000000000", Role::kAdmin, "boss"},
      {"Bearer x000000000000000", std::nullopt, ""},
      {"Basic r000000000000000", std::nullopt, ""},
      {"Bearerr000000000000000", std::nullopt, ""},
      {"Bearer ", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const TokenCheck::Grant g = tokens.Check(c.authorization);
    EXPECT_EQ(g.role, c.role) << c.authorization;
    EXPECT_EQ(g.user, c.user) << c.authorization;
  }
  EXPECT_EQ(tokens.Check("Bearer w000000000000000").machine, "S7");
}

}  // namespace
}  // namespace kxlogd
