/*
 * Table-driven checks of the configuration rules: each case makes one call and compares the
 * result, and SCOPED_TRACE names the failing input. The DataServer test goes further and passes
 * what ApplyServerStore writes through the store's connection keywords, pinning how a value ends
 * up as host, port and database name.
 */
#include "config/configuration_rules.h"

#include <gtest/gtest.h>

#include <map>

#include "kx/utf.h"
#include "store/postgres_store.h"

namespace kxls {
namespace {

TEST(ConfigurationRules, PageEventInterval) {
  struct Case {
    const char16_t* text;
    int32_t seconds;
  };
  // "99999999.0:0:0" saturates to 2147483647; "-1.0:0:0" gives 0 because "-" is not a digit; "1."
  // leaves nothing after the dot, so only the day counts (86400); " extra" ends the last part at
  // the space.
  const Case cases[] = {
      {u"1.2:3:4", 93784},   {u"0.0:0:0", 0},       {u"", 0},
      {u"0.0:0:30", 30},     {u"2:00:00", 7200},    {u"1.", 86400},
      {u"x.y:z", 0},         {u"0.1:30", 5400},     {u"99999999.0:0:0", 2147483647},
      {u"-1.0:0:0", 0},      {u"0.0:0:5 extra", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.text));
    EXPECT_EQ(ParsePageEventInterval(c.text), c.seconds);
  }
}

TEST(ConfigurationRules, ConnectionTimeoutRoundsUpToSeconds) {
  // 2147483647 ms checks the int64 widening: (2147483647+999)/1000 = 2147484.
  const std::pair<int32_t, int32_t> cases[] = {
      {1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {1500, 2}, {0, 0}, {-5, 0}, {2147483647, 2147484}};
  for (auto [ms, seconds] : cases) {
    SCOPED_TRACE(ms);
    EXPECT_EQ(TimeoutSecondsFromMs(ms), seconds);
  }
}

TEST(ConfigurationRules, SingleStationComparesSixCharactersIgnoringCase) {
  EXPECT_TRUE(IsSingleStationProject(u"Single"));
  EXPECT_TRUE(IsSingleStationProject(u"singleStation"));
  EXPECT_FALSE(IsSingleStationProject(u"Singl"));
  EXPECT_FALSE(IsSingleStationProject(u"Multi"));
  EXPECT_FALSE(IsSingleStationProject(u""));
}

TEST(ConfigurationRules, ServerStoreNames) {
  struct Case {
    const char* name;
    const char16_t* own;
    const char16_t* alarm;
    bool useMachineName;
    const char16_t* computer;
    bool noConflict;
    const char16_t* database;
    const char16_t* instance;
  };
  // "same as the alarm server" returns false and gets the machine default. "no database part, no
  // machine name" expects the LogbookSettings default, because ApplyServerStore then writes no
  // name.
  const Case cases[] = {
      {"machine name filled in", u"S1:Plant<COMPUTERNAME>", u"", true, u"PC7", true,
       u"@SQL@PlantPC7", u"S1"},
      {"machine name dropped", u"S1:Plant<COMPUTERNAME>", u"", false, u"PC7", true,
       u"@SQL@Plant", u"S1"},
      {"placeholder in any case", u"S1:Plant<computername>", u"", true, u"PC7", true,
       u"@SQL@PlantPC7", u"S1"},
      {"no database part", u"S1", u"", true, u"PC7", true, u"@SQL@Kestrix#PC7#Logs", u"S1"},
      {"no database part, no machine name", u"S1", u"", false, u"PC7", true,
       u"@SQL@Kestrix#Logs", u"S1"},
      {"same as the alarm server", u"S1:Plant", u"s1:PLANT", true, u"PC7", false,
       u"@SQL@Kestrix#PC7#Logs", u"S1"},
      {"other instance", u"S1:Plant", u"S2:Plant", true, u"PC7", true, u"@SQL@Plant", u"S1"},
      {"other database", u"S1:Plant", u"S1:Alarms", true, u"PC7", true, u"@SQL@Plant", u"S1"},
      {"empty database part", u"S1:", u"", true, u"PC7", true, u"@SQL@", u"S1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogbookSettings s;
    s.ComputerName = c.computer;
    EXPECT_EQ(ApplyServerStore(c.own, c.alarm, c.useMachineName, &s), c.noConflict);
    EXPECT_EQ(s.SqlDatabaseName, c.database);
    EXPECT_EQ(s.DataServer, c.instance);
  }
}

// A DataServer value as the connection sees it: host, port and database of
// the session's keywords ("-" for a keyword that is not set).
TEST(ConfigurationRules, DataServerCarriesHostPortAndDatabase) {
  struct Case {
    const char16_t* value;
    const char* host;
    const char* port;
    const char* dbname;
  };
  // "db1:5433:" leaves SqlDatabaseName as "@SQL@", for which ServerDatabaseName returns empty
  // text; the expected dbname is then "postgres".
  const Case cases[] = {
      {u"db1:Plant", "db1", "-", "Plant"},
      {u"db1:5433:Plant", "db1", "5433", "Plant"},
      {u"[::1]:5433:Plant", "::1", "5433", "Plant"},
      {u"[::1]:Plant", "::1", "-", "Plant"},
      {u"[fe80::1%eth0]:6000:Plant", "fe80::1%eth0", "6000", "Plant"},
      {u"/run/postgresql:5433:Plant", "/run/postgresql", "5433", "Plant"},
      {u"/run/postgresql:Plant", "/run/postgresql", "-", "Plant"},
      {u"10.0.0.7:5433:Plant", "10.0.0.7", "5433", "Plant"},
      {u"db1:5433:", "db1", "5433", "postgres"},  // an empty database part: the server alone
      {u":Plant", "-", "-", "Plant"},            // no host: libpq's default
      // No database part: the machine's default name.
      {u"db1", "db1", "-", "Kestrix#PC7#Logs"},
      {u"[::1]", "::1", "-", "Kestrix#PC7#Logs"},
      {u"/run/postgresql", "/run/postgresql", "-", "Kestrix#PC7#Logs"},
      // The last ":" ends the server part; a port is all digits, anything
      // else stays the host as written, and connecting to it fails.
      {u"db1:54x3:Plant", "db1:54x3", "-", "Plant"},
      {u"db1:5433", "db1", "-", "5433"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(kx::Utf16ToUtf8(c.value));
    LogbookSettings s;
    s.ComputerName = u"PC7";
    // An empty alarm value has no database part, so every value that has one takes the first
    // branch of ApplyServerStore.
    ApplyServerStore(c.value, u"", true, &s);
    kxdb::StoreParams p;
    p.server = s.DataServer;
    std::map<std::string, std::string> keywords;
    // Collected into a map so that a key missing from the keyword list reads as "-"; a repeated
    // key keeps its last value.
    for (auto& [key, value] : kxdb::ServerConnectionKeywords(p, ServerDatabaseName(s))) {
      keywords[key] = value;
    }
    auto get = [&](const char* key) {
      auto it = keywords.find(key);
      return it == keywords.end() ? std::string("-") : it->second;
    };
    EXPECT_EQ(get("host"), c.host);
    EXPECT_EQ(get("port"), c.port);
    EXPECT_EQ(get("dbname"), c.dbname);
  }
}

TEST(ConfigurationRules, SameDatabaseOnTheSameServerWithPorts) {
  LogbookSettings s;
  s.ComputerName = u"PC7";
  // Both halves match ignoring case ("db1:5433" and "DB1:5433", "Plant" and "plant"), so this is
  // the conflict case.
  EXPECT_FALSE(ApplyServerStore(u"db1:5433:Plant", u"DB1:5433:plant", true, &s));
  EXPECT_EQ(s.SqlDatabaseName, u"@SQL@Kestrix#PC7#Logs");
  // Only the port differs, so the servers differ and the database part is used; the same s is
  // reused and overwritten.
  EXPECT_TRUE(ApplyServerStore(u"db1:5433:Plant", u"db1:5434:Plant", true, &s));
  EXPECT_EQ(s.SqlDatabaseName, u"@SQL@Plant");
  EXPECT_EQ(s.DataServer, u"db1:5433");
}

TEST(ConfigurationRules, LongDatabasePartsAreCut) {
  LogbookSettings s;
  // The 300-unit database part is first cut to 94 units, and "@SQL@" then makes 99, which is the
  // width of 100 minus one.
  ApplyServerStore(u"S1:" + std::u16string(300, u'd'), u"", false, &s);
  EXPECT_EQ(s.SqlDatabaseName.size(), 99u);  // "@SQL@" + 94
}

}  // namespace
}  // namespace kxls
