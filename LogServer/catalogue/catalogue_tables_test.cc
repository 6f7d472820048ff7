#include "catalogue/catalogue_tables.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "catalogue/catalogue_rules.h"
#include "kx/utf.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

using Outcome = CatalogueAddition::Outcome;

class CatalogueTablesTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(testing::TempDir()) /
           ("catalogue_tables_test_" + std::to_string(::getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "Plant1.KX7").string();
    // A project database as the runtime leaves it: a file of its own.
    sqlite3* db = Raw();
    ASSERT_NE(db, nullptr);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE TrtTexts(TextID INTEGER)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<kxdb::Connection> Open() {
    std::unique_ptr<kxdb::Connection> db;
    EXPECT_KX_OK(OpenProjectStore(kx::Utf8ToUtf16(path_), /*readOnly=*/false, &db));
    return db;
  }
  // A connection of another writer, which does not wait for a lock.
  sqlite3* Raw() {
    sqlite3* db = nullptr;
    if (sqlite3_open(path_.c_str(), &db) != SQLITE_OK) {
      sqlite3_close(db);
      return nullptr;
    }
    return db;
  }

  std::filesystem::path dir_;
  std::string path_;
};

// One addition after another on one database: identifiers are assigned
// from 1001 above the highest in use, a category wanted below 1000 starts
// disabled, and an existing identifier or name adds nothing. Every step
// is its own write, as each kxlog catalog command is.
TEST_F(CatalogueTablesTest, AddsRowsByTheCatalogueRules) {
  constexpr int64_t kCategory = 0;  // a step that adds a category
  struct Step {
    const char* why;
    int64_t catId;  // the event's category, or kCategory
    const char16_t* name;
    int32_t wanted;
    Outcome outcome;
    int64_t id;                // of the row added or found
    const char16_t* rowName;   // of the row added or found
    bool enabled;
  };
  const Step kSteps[] = {
      {"the first assigned", kCategory, u"Pump", 0, Outcome::kAdded, 1001, u"Pump", true},
      {"wanted below 1000", kCategory, u"Low", 5, Outcome::kAdded, 5, u"Low", false},
      {"wanted negative", kCategory, u"Neg", -7, Outcome::kAdded, -7, u"Neg", false},
      {"1000 is not below 1000", kCategory, u"Thousand", 1000, Outcome::kAdded, 1000, u"Thousand",
       true},
      {"wanted ones below do not move the count", kCategory, u"Next", 0, Outcome::kAdded, 1002,
       u"Next", true},
      {"a wanted one above does", kCategory, u"Far", 3000, Outcome::kAdded, 3000, u"Far", true},
      {"assigned above it", kCategory, u"After", 0, Outcome::kAdded, 3001, u"After", true},
      {"an existing name", kCategory, u"Pump", 4000, Outcome::kNameExists, 1001, u"Pump", true},
      {"an existing identifier wins over the name", kCategory, u"Pump", 5, Outcome::kIdExists, 5,
       u"Low", false},
      {"names that differ in case differ", kCategory, u"pump", 0, Outcome::kAdded, 3002, u"pump",
       true},
      {"events count on their own", 1001, u"Start", 0, Outcome::kAdded, 1001, u"Start", true},
      {"an event wanted below 1000 is enabled", 1001, u"Stop", 5, Outcome::kAdded, 5, u"Stop",
       true},
      {"events below 1000 do not move the count", 1001, u"Fault", 0, Outcome::kAdded, 1002,
       u"Fault", true},
      {"each category counts its own", 3000, u"Start", 0, Outcome::kAdded, 1001, u"Start", true},
      {"an existing event name", 1001, u"Start", 9, Outcome::kNameExists, 1001, u"Start", true},
      {"an existing event identifier", 1001, u"Other", 5, Outcome::kIdExists, 5, u"Stop", true},
      {"an event of no category", 42, u"Orphan", 0, Outcome::kNoCategory, 0, u"", true},
      {"the top wanted", kCategory, u"Top", INT32_MAX, Outcome::kAdded, INT32_MAX, u"Top", true},
      {"none left above the top", kCategory, u"AboveTop", 0, Outcome::kNoIdLeft, 0, u"", true},
      {"the top event wanted", INT32_MAX, u"TopEvent", INT32_MAX, Outcome::kAdded, INT32_MAX,
       u"TopEvent", true},
      {"no event left above the top", INT32_MAX, u"AboveTop", 0, Outcome::kNoIdLeft, 0, u"",
       true},
      {"a wanted one still goes in", kCategory, u"Wanted", 1200, Outcome::kAdded, 1200, u"Wanted",
       true},
  };
  std::unique_ptr<kxdb::Connection> db = Open();
  ASSERT_TRUE(db);
  ASSERT_KX_OK(CreateCatalogueTables(*db));
  // What the tables must hold at the end: (catId, id, name, enabled).
  std::vector<std::tuple<int64_t, int64_t, std::u16string, bool>> categories, events;
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.why);
    CatalogueWrite write(*db);
    ASSERT_KX_OK(write.Begin());
    CatalogueAddition result;
    const NewCatalogueRow add{step.name, step.wanted, 7};
    if (step.catId == kCategory) {
      ASSERT_KX_OK(write.AddCategory(add, &result));
    } else {
      ASSERT_KX_OK(write.AddEvent(step.catId, add, &result));
    }
    ASSERT_KX_OK(write.Commit());
    EXPECT_EQ(result.outcome, step.outcome);
    EXPECT_EQ(result.row.id, step.id);
    EXPECT_EQ(result.row.name, step.rowName);
    EXPECT_EQ(result.row.enabled, step.enabled);
    if (step.outcome != Outcome::kAdded) continue;
    if (step.catId == kCategory) {
      categories.emplace_back(step.id, step.id, step.name, step.enabled);
    } else {
      events.emplace_back(step.catId, step.id, step.name, step.enabled);
    }
  }

  auto stored = [](const std::vector<CatalogueRow>& rows) {
    std::vector<std::tuple<int64_t, int64_t, std::u16string, bool>> out;
    for (const CatalogueRow& r : rows) {
      EXPECT_EQ(r.textId, 7);
      EXPECT_TRUE(r.fits32);
      out.emplace_back(r.catId, r.id, r.name, r.enabled);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::sort(categories.begin(), categories.end());
  std::sort(events.begin(), events.end());
  std::vector<CatalogueRow> rows;
  ASSERT_KX_OK(ReadCategoryRows(*db, &rows));
  EXPECT_EQ(stored(rows), categories);
  ASSERT_KX_OK(ReadEventRows(*db, &rows));
  EXPECT_EQ(stored(rows), events);
}

// Check and insert are one write transaction that holds the database's
// write lock from its beginning: no other writer can add the name between
// this one's check and its insert, and what a write did not commit is not
// there.
TEST_F(CatalogueTablesTest, AWriteHoldsTheWriteLockFromItsBeginning) {
  std::unique_ptr<kxdb::Connection> db = Open();
  ASSERT_TRUE(db);
  ASSERT_KX_OK(CreateCatalogueTables(*db));
  sqlite3* other = Raw();
  ASSERT_NE(other, nullptr);
  CatalogueAddition result;
  {
    CatalogueWrite write(*db);
    ASSERT_KX_OK(write.Begin());
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_BUSY);
    ASSERT_KX_OK(write.AddCategory({u"Ghost", 0, 0}, &result));
    EXPECT_EQ(result.outcome, Outcome::kAdded);
  }  // not committed
  ASSERT_EQ(sqlite3_exec(other,
                         "BEGIN IMMEDIATE; INSERT INTO TlogCategories(CatID, Name) VALUES(900, "
                         "'Racer'); COMMIT",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);

  CatalogueWrite write(*db);
  ASSERT_KX_OK(write.Begin());
  ASSERT_KX_OK(write.AddCategory({u"Racer", 901, 0}, &result));
  EXPECT_EQ(result.outcome, Outcome::kNameExists);
  EXPECT_EQ(result.row.id, 900);
  std::optional<CatalogueRow> ghost;
  ASSERT_KX_OK(FindCategoryRowByName(*db, u"Ghost", &ghost));
  EXPECT_FALSE(ghost);
}

// Rows written by hand, in a layout whose columns keep any value as given,
// read as the server keeps them: numbers whatever their storage class, a
// row whose numbers do not fit 32 bits marked, any nonzero Enabled and
// NULL enabled.
TEST_F(CatalogueTablesTest, ReadsHandWrittenRowsAsTheServerKeepsThem) {
  struct Case {
    const char* values;  // TextID, Enabled
    int64_t textId;
    bool fits32;
    bool enabled;
  };
  const Case kCases[] = {
      {"12, NULL", 12, true, true},
      {"12.9, 0", 12, true, false},
      {"'12', 0.5", 12, true, true},
      {"'x', '1'", 0, true, true},
      {"NULL, '0'", 0, true, false},
      {"2147483647.5, 2", 2147483647, false, true},
      {"1099511627776, 1", 1099511627776, false, true},
      {"'-2147483649', 1", -2147483649, false, true},
  };
  sqlite3* raw = Raw();
  ASSERT_NE(raw, nullptr);
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE TlogCategories(CatID INTEGER PRIMARY KEY, Name TEXT, TextID,"
                         " Enabled)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  int64_t catId = 0;
  for (const Case& c : kCases) {
    const std::string sql = "INSERT INTO TlogCategories VALUES(" + std::to_string(++catId) +
                            ", 'C', " + c.values + ")";
    ASSERT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  sqlite3_close(raw);

  std::unique_ptr<kxdb::Connection> db;
  ASSERT_KX_OK(OpenProjectStore(kx::Utf8ToUtf16(path_), /*readOnly=*/true, &db));
  std::vector<CatalogueRow> rows;
  ASSERT_KX_OK(ReadCategoryRows(*db, &rows));
  ASSERT_EQ(rows.size(), std::size(kCases));
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(kCases[i].values);
    EXPECT_EQ(rows[i].id, static_cast<int64_t>(i + 1));
    EXPECT_EQ(rows[i].textId, kCases[i].textId);
    EXPECT_EQ(rows[i].fits32, kCases[i].fits32);
    EXPECT_EQ(rows[i].enabled, kCases[i].enabled);
  }
  // The events table is missing: that is told apart from a failure.
  EXPECT_EQ(ReadEventRows(*db, &rows).code(), kx::Status::Code::kNoSuchTable);
}

}  // namespace
}  // namespace kxls
