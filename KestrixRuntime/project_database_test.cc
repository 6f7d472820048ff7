/*
 * Tests the project database on real SQLite files in temporary directories and the active-project
 * lookup against a test registry. They check that a missing file stays missing, that opening
 * creates and seeds tables without touching foreign ones or seeding twice, that storing a user
 * replaces it regardless of case, and how identifiers map to database paths.
 */
#include "project_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "project_lookup.h"
#include "test_support.h"

namespace kxrt {
namespace {

// Uses a plain connection, as an outside tool would; an ASSERT failure inside this void helper
// returns from the helper only, not from the test.
void Sql(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

TEST(ProjectDatabaseTest, MissingFileIsNotFoundAndNotCreated) {
  testing::TempDir dir;
  std::string path = dir.path() + "/Plant1.KX7";
  std::unique_ptr<ProjectDatabase> db;
  EXPECT_TRUE(ProjectDatabase::Open(path, &db).IsNotFound());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(ProjectDatabaseTest, CreatesTablesSeedsTextsAndLeavesOtherTablesAlone) {
  testing::TempDir dir;
  std::string path = dir.path() + "/Plant1.KX7";
  // A foreign table made before the first open must come through it with its row intact.
  Sql(path, "CREATE TABLE TcfgSystem(Name TEXT, Value TEXT);"
            "INSERT INTO TcfgSystem VALUES('LogPath', '/tmp');");
  std::unique_ptr<ProjectDatabase> db;
  ASSERT_TRUE(ProjectDatabase::Open(path, &db).ok());
  // The object is released so the raw inserts run with no other connection open.
  db.reset();
  // Rows written by hand, with quotes, as an administrator would.
  Sql(path,
      "INSERT INTO TrtUsers VALUES('o''brien', 'Pat O''Brien');"
      "INSERT INTO TrtClients VALUES(7, 'alice', 'plc-01');"
      "INSERT INTO TrtVariables VALUES('Batch', 266, 'B17', 1);"
      "INSERT INTO TrtVariables VALUES('Count', 310, NULL, 0);");
  ASSERT_TRUE(ProjectDatabase::Open(path, &db).ok());  // a second open seeds nothing twice
  ASSERT_TRUE(db->PutUser({u"O'BRIEN", u"Patrick O'Brien"}).ok());  // replaces, any case

  ProjectData data;
  ASSERT_TRUE(db->Load(&data).ok());
  // The count equals DefaultTexts only if the second open seeded nothing.
  EXPECT_EQ(data.texts.size(), DefaultTexts().size());
  ASSERT_EQ(data.users.size(), 1u);
  EXPECT_EQ(data.users[0].fullName, u"Patrick O'Brien");
  ASSERT_EQ(data.clients.size(), 1u);
  EXPECT_EQ(data.clients[0].id, 7u);
  EXPECT_EQ(data.clients[0].machine, u"plc-01");
  ASSERT_EQ(data.variables.size(), 2u);
  EXPECT_EQ(data.variables[0].name, u"Batch");
  EXPECT_TRUE(data.variables[0].traced);
  // The NULL Value written for Count arrives as hasValue false.
  EXPECT_FALSE(data.variables[1].hasValue);

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(raw, "SELECT COUNT(*) FROM TcfgSystem", -1, &q, nullptr);
  ASSERT_EQ(sqlite3_step(q), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(q, 0), 1);
  sqlite3_finalize(q);
  sqlite3_close(raw);
}

TEST(ProjectLookupTest, DatabasePathFromTheActiveProject) {
  testing::MessageLog env;  // a registry of its own
  kx::reg::Registry reg;
  const std::string base = "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3";
  using kx::reg::Hive;
  reg.SetString(Hive::kLocalMachine, base + "\\Projects\\Plant1", "Path", "/data/p1");
  reg.SetString(Hive::kLocalMachine, base + "\\Enterprise\\Projects\\Line2", "Path", "/data/l2/");
  const struct {
    const char* identifier;
    const char* path;  // "" = NotFound
  } cases[] = {
      {"Standard:703:Plant1", "/data/p1/Plant1.KX7"},
      {"Plant1", "/data/p1/Plant1.KX7"},
      {"enterprise:703:Line2", "/data/l2/Line2.KX7"},
      {"Enterprise:703:Plant1", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    // Each case rewrites Actual Project in the same registry before the lookup.
    reg.SetString(Hive::kLocalMachine, base + "\\Common\\System", "Actual Project", c.identifier);
    ProjectLocation where;
    kx::Status s = FindActiveProject(reg, &where);
    // A case expects success exactly when its expected path is non-empty; the enterprise prefix
    // matches in any case and is looked up under Enterprise\Projects, where Plant1 is absent.
    EXPECT_EQ(s.ok(), *c.path != 0) << s.ToString();
    // Line2's Path ends in a slash, yet the expected result has no doubled slash.
    EXPECT_EQ(where.databasePath, c.path);
  }
}

}  // namespace
}  // namespace kxrt
