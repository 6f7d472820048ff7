/*
 * Checks the WHERE clauses and bound values that BuildLogFilter makes from LogFilterArgs, for both
 * store layouts and both statement forms, and the SELECT templates it gives. A fixed catalogue of
 * category and event names lets the name layout turn identifiers into bound names. Each
 * table-driven case fills the arguments, builds the filter and compares the clause text and the
 * parameter strings. Other tests cover the server form's quoting and ISO date texts, the column
 * lists with their %s table places, and a long category list.
 */
#include "history/filter_builder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "kx/utf.h"

namespace kxls {
namespace {

// Converts to UTF-8 so that expected and actual clauses are compared as std::string.
std::string U8(std::u16string_view s) { return kx::Utf16ToUtf8(s); }

// Categories 3 "Alarm" (events 1 "High", 2 "Low") and 4 "User" (5 "LogOn");
// 5 is unknown.
CatalogueNames TestCatalogue() {
  // Static, so the capture-less lambdas below can reach the maps without capturing them.
  static const std::map<int32_t, std::u16string> cats = {{3, u"Alarm"}, {4, u"User"}};
  static const std::map<std::pair<int32_t, int32_t>, std::u16string> events = {
      {{3, 1}, u"High"}, {{3, 2}, u"Low"}, {{4, 5}, u"LogOn"}};
  CatalogueNames n;
  // Unknown ids give nullopt, which is how the name layout is told that an identifier names
  // nothing.
  n.category = [](int32_t c) -> std::optional<std::u16string> {
    auto it = cats.find(c);
    return it == cats.end() ? std::nullopt : std::optional(it->second);
  };
  n.event = [](int32_t c, int32_t e) -> std::optional<std::u16string> {
    auto it = events.find({c, e});
    return it == events.end() ? std::nullopt : std::optional(it->second);
  };
  return n;
}

// One table row: the arguments given, the layout, and the clause and parameters expected back.
struct FilterCase {
  const char* what;
  StoreLayout layout;
  std::vector<LONG> categories, events;
  std::u16string user, machine;
  // In the date cases, each bound is widened by half a second: 0.5 / 86400 ≈ 0.0000057870 days, so
  // from 45000.5 is written as 45000.4999942130 and to 45001.5 as 45001.5000057870.
  DATE from, to;
  std::u16string where;                // the WHERE clause as built
  std::vector<std::u16string> params;  // its bound values
};

TEST(BuildLogFilter, EdgeCasesOfTheEmbeddedForm) {
  using enum StoreLayout;
  // The cases show the rules. Equal category and event counts above one give category/event pairs,
  // sorted by category (signed), with each category's events sorted and duplicates kept. A first
  // category or event of 0 drops that condition. Something that can select nothing, such as a NaN
  // date or names that are all unknown, becomes (1 = 0).
  const std::vector<FilterCase> cases = {
      {"one category with events", kIdentifiers, {7}, {1, 2}, u"", u"", 0, 0,
       u" WHERE (CatID IN (7)) AND (Event IN (1,2))", {}},
      {"pairs", kIdentifiers, {3, 5}, {1, 2}, u"", u"", 0, 0,
       u" WHERE (((CatID = 3) AND (EVENT IN (1))) OR ((CatID = 5) AND (EVENT IN (2))))", {}},
      {"pairs sorted, duplicates kept", kIdentifiers, {4, 1, 1, 1}, {5, 3, 2, 2}, u"", u"", 0, 0,
       u" WHERE (((CatID = 1) AND (EVENT IN (2,2,3))) OR ((CatID = 4) AND (EVENT IN (5))))", {}},
      {"pairs of negative ids sort signed", kIdentifiers, {1, -1}, {1, 1}, u"", u"", 0, 0,
       u" WHERE (((CatID = -1) AND (EVENT IN (1))) OR ((CatID = 1) AND (EVENT IN (1))))", {}},
      {"two categories, one event: list form", kIdentifiers, {3, 5}, {1}, u"", u"", 0, 0,
       u" WHERE (CatID IN (3,5))", {}},
      {"first event 0: no event condition", kIdentifiers, {3}, {0, 4}, u"", u"", 0, 0,
       u" WHERE (CatID IN (3))", {}},
      {"first category 0: all", kIdentifiers, {0, 3}, {}, u"Smith", u"", 0, 0,
       u" WHERE [User] = ? COLLATE NOCASE", {u"Smith"}},
      {"user and machine", kIdentifiers, {}, {}, u"Smith", u"PC1", 0, 0,
       u" WHERE [User] = ? COLLATE NOCASE AND Machine = ? COLLATE NOCASE", {u"Smith", u"PC1"}},
      {"quote and percent stay values", kIdentifiers, {}, {}, u"O'Hara 100%s", u"", 0, 0,
       u" WHERE [User] = ? COLLATE NOCASE", {u"O'Hara 100%s"}},
      {"from without to", kIdentifiers, {}, {}, u"", u"", 45000.5, 0,
       u" WHERE Date >= 45000.4999942130", {}},
      {"from and to", kIdentifiers, {5}, {}, u"", u"", 45000.5, 45001.5,
       u" WHERE (CatID IN (5)) AND Date BETWEEN 45000.4999942130 AND 45001.5000057870", {}},
      {"to without from", kIdentifiers, {}, {}, u"", u"", 0, 45001.5, u"", {}},
      {"NaN from selects nothing", kIdentifiers, {}, {}, u"", u"", std::nan(""), 0,
       u" WHERE (1 = 0)", {}},
      {"negative count", kIdentifiers, {}, {}, u"", u"", 0, 0, u"", {}},
      {"names: pairs, category 5 unknown", kNames, {3, 5}, {1, 2}, u"", u"", 0, 0,
       u" WHERE (((Categories.[Name] = ?) AND (Events.[Name] IN (?))))", {u"Alarm", u"High"}},
      {"names: pairs of one category", kNames, {3, 3, 4}, {2, 1, 5}, u"", u"", 0, 0,
       u" WHERE (((Categories.[Name] = ?) AND (Events.[Name] IN (?,?))) OR "
       u"((Categories.[Name] = ?) AND (Events.[Name] IN (?))))",
       {u"Alarm", u"High", u"Low", u"User", u"LogOn"}},
      {"names: first event unknown drops its category", kNames, {3, 3, 4}, {-1, 1, 5}, u"", u"",
       0, 0, u" WHERE (((Categories.[Name] = ?) AND (Events.[Name] IN (?))))",
       {u"User", u"LogOn"}},
      {"names: pairs naming nothing select nothing", kNames, {5, 6}, {1, 2}, u"", u"", 0, 0,
       u" WHERE (1 = 0)", {}},
      {"names: list naming nothing selects nothing", kNames, {5, 6}, {}, u"Smith", u"", 0, 0,
       u" WHERE (1 = 0) AND [User] = ? COLLATE NOCASE", {u"Smith"}},
      {"names: list and events", kNames, {3}, {1, 9, 2}, u"", u"", 0, 0,
       u" WHERE (Categories.[Name] IN (?)) AND (Events.[Name] IN (?,?))",
       {u"Alarm", u"High", u"Low"}},
      {"names: no event named", kNames, {3}, {9}, u"", u"", 0, 0,
       u" WHERE (Categories.[Name] IN (?)) AND (1 = 0)", {u"Alarm"}},
  };
  // In "names: first event unknown drops its category", category 3 has events -1 and 1, and -1 is
  // unknown. All of category 3 goes, not only that pair, so only User and LogOn are bound.
  for (const FilterCase& c : cases) {
    SCOPED_TRACE(c.what);
    LogFilterArgs a;
    // Only the case named "negative count" passes -1, which the expectation shows yields no clause
    // at all.
    a.categoryCount = std::string_view(c.what) == "negative count" ? -1 : static_cast<LONG>(c.categories.size());
    // Empty lists are passed as null pointers with a count of 0, as a caller with nothing selected
    // would pass them.
    a.categories = c.categories.empty() ? nullptr : c.categories.data();
    a.eventCount = static_cast<LONG>(c.events.size());
    a.events = c.events.empty() ? nullptr : c.events.data();
    a.user = c.user;
    a.machine = c.machine;
    a.from = c.from;
    a.to = c.to;
    // The third argument chooses the server form; false gives the bracketed names and the numeric
    // dates seen above.
    const LogFilter f = BuildLogFilter(a, c.layout, false, false, TestCatalogue());
    EXPECT_EQ(U8(f.where), U8(c.where));
    std::vector<std::u16string> params;
    // std::get throws if a bound value is not a string, which fails the test; every parameter in
    // these cases is text.
    for (const kxdb::Value& v : f.params) params.push_back(std::get<std::u16string>(v));
    EXPECT_EQ(params, c.params);
  }
}

TEST(BuildLogFilter, ColumnListsAndTablePlaces) {
  const CatalogueNames names = TestCatalogue();
  // Default arguments give no WHERE clause, so only the column list and the table place are
  // compared.
  const LogFilter ids = BuildLogFilter({}, StoreLayout::kIdentifiers, false, false, names);
  EXPECT_EQ(U8(ids.Template()),
            "SELECT ID, CatID, Event, [User], Date, Text, TextID, Param1, Param2, HasNotes, "
            "SortBuffer, UTCDate, Machine FROM %s");
  // The name layout joins Events and Categories and repeats the %s table place four times, once
  // for each reference to the logbook table.
  const LogFilter byName = BuildLogFilter({}, StoreLayout::kNames, false, false, names);
  EXPECT_EQ(U8(byName.Template()),
            "SELECT %s.ID, Categories.Name AS CategoryName, Events.Name AS EventName, [User], "
            "[Date], Text, TextName, TextParams, Param1, Param2, HasNotes, SortBuffer, [UTCDate], "
            "Machine FROM (%s INNER JOIN Events ON %s.EventID = Events.ID) INNER JOIN Categories "
            "ON %s.CatID = Categories.ID");
  // A table name with a percent sign or quote is filled in as it is.
  EXPECT_EQ(U8(ids.Select(u"\"Logbook#50%s\"")),
            "SELECT ID, CatID, Event, [User], Date, Text, TextID, Param1, Param2, HasNotes, "
            "SortBuffer, UTCDate, Machine FROM \"Logbook#50%s\"");
}

// The server form quotes identifiers with double quotes, compares the user case-blind through
// translate on both sides, and writes the widened dates as ISO texts.
TEST(BuildLogFilter, ServerFormQuotesNamesAndComparesIsoTexts) {
  LogFilterArgs a;
  const LONG cats[] = {3, 4};
  const LONG events[] = {1, 5};
  a.categoryCount = a.eventCount = 2;
  a.categories = cats;
  a.events = events;
  a.user = u"smith";
  // 2023-03-15 12:00:00 and 2023-03-16 06:00:00
  a.from = 45000.5;
  a.to = 45001.25;
  const LogFilter f = BuildLogFilter(a, StoreLayout::kIdentifiers, true, false, TestCatalogue());
  EXPECT_EQ(U8(f.where),
            " WHERE (((\"CatID\" = 3) AND (\"Event\" IN (1))) OR ((\"CatID\" = 4) AND (\"Event\" "
            "IN (5)))) AND translate(\"User\", 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
            "'abcdefghijklmnopqrstuvwxyz') = translate(?, 'ABCDEFGHIJKLMNOPQRSTUVWXYZ', "
            "'abcdefghijklmnopqrstuvwxyz') AND \"Date\" BETWEEN '2023-03-15T11:59:59.500' AND "
            "'2023-03-16T06:00:00.500'");
  // Clearing to, the categories and the user leaves only the from bound, which then becomes a >=
  // comparison.
  a.to = 0;
  a.categoryCount = 0;
  a.user = {};
  EXPECT_EQ(U8(BuildLogFilter(a, StoreLayout::kNames, true, false, TestCatalogue()).where),
            " WHERE \"Date\" >= '2023-03-15T11:59:59.500'");
}

// 5000 categories make a clause of more than 9999 units; its tail must still end with the last
// ids, so nothing was cut off.
TEST(BuildLogFilter, ThousandsOfCategoriesAreNeverCut) {
  std::vector<LONG> cats;
  for (LONG i = 1; i <= 5000; ++i) cats.push_back(i);
  LogFilterArgs a;
  a.categoryCount = 5000;
  a.categories = cats.data();
  const LogFilter f = BuildLogFilter(a, StoreLayout::kIdentifiers, false, false, TestCatalogue());
  EXPECT_GT(f.where.size(), 9999u);
  EXPECT_EQ(U8(f.where.substr(f.where.size() - 12)), ",4999,5000))");
}

}  // namespace
}  // namespace kxls
