#include "store/schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue.h"
#include "frame/server_object.h"
#include "logbook/current_logbook.h"
#include "frame/testing/temp_runtime_log.h"
#include "kx/utf.h"
#include "logbook/create_db.h"
#include "store/store.h"
#include "logbook/testing/killed_writer.h"
#include "logbook/testing/pg_test_server.h"
#include "logbook/upgrade.h"
#include "runtime/reporting.h"
#include "testing/temp_registry.h"
#include "testing/status_assert.h"

namespace kxls {
namespace {

enum class Engine { kEmbedded, kServer };

std::string U8(std::u16string_view s) { return kx::Utf16ToUtf8(s); }

// Expected columns as "Name kind", kinds: ctr (counter), int, key (file
// primary-key part), nid (the notes number), tN (text of width N), memo (MEMO
// / ntext), mN (MEMO / nvarchar(N)), dt, bit.
struct ExpectedTable {
  const char* name;  // file table; server tables get the logbook suffix where per logbook
  const char* columns;
};
constexpr const char* kIdentEntry =
    "ID ctr|CatID int|Event int|User t50|Date dt|Text memo|TextID t255|Param1 t255|Param2 int|"
    "HasNotes bit|SortBuffer t255|UTCDate dt|Machine t100";
constexpr const char* kNameEntry =
    "ID ctr|CatID int|EventID int|User t50|Date dt|Text m4000|TextName m4000|TextParams m4000|"
    "Param1 m4000|Param2 int|HasNotes bit|SortBuffer t255|UTCDate dt|Machine t100";
constexpr const char* kNotes = "ID nid|ParentID int|Date dt|User t50|Note memo";
constexpr const char* kIdentCategories = "CatID key|Name t255|TextID int";
constexpr const char* kIdentEvents = "Event key|CatID key|Name t255|TextID int";
constexpr const char* kNameCategories = "ID ctr|Name t255|CatTextName m4000|CatText m4000";
constexpr const char* kNameEvents =
    "ID ctr|CatID int|Name t255|EventTextName m4000|EventText m4000";
constexpr const char* kCollected =
    "ID ctr|CategoryName t255|EventName t255|User t50|Date dt|Text m4000|TextName m4000|"
    "TextParams m4000|Param1 m4000|Param2 int|HasNotes bit|SortBuffer t255|UTCDate dt|Machine "
    "t100";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(sep, start);
    out.push_back(s.substr(start, end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// What the catalogue of each engine says of a column of that kind:
// SQLite "<type> <notnull> <pk>", PostgreSQL "<type> <nullable> <identity
// generation, or NO>".
std::string Describe(Engine engine, const std::string& kind) {
  const bool file = engine == Engine::kEmbedded;
  if (kind == "ctr") return file ? "INTEGER 0 1" : "integer NO ALWAYS";
  if (kind == "int") return file ? "INTEGER 0 0" : "integer YES NO";
  if (kind == "key") return file ? "INTEGER 1 0" : "integer YES NO";
  if (kind == "nid") return file ? "INTEGER 0 1" : "integer NO NO";
  if (kind == "bit") return file ? "INTEGER 0 0" : "boolean YES NO";
  if (kind == "dt") return file ? "REAL 0 0" : "timestamp without time zone YES NO";
  if (kind == "memo") return file ? "TEXT 0 0" : "text YES NO";
  if (kind[0] == 'm') return file ? "TEXT 0 0" : "character varying(" + kind.substr(1) + ") YES NO";
  if (kind[0] == 't') {
    return file ? "TEXT(" + kind.substr(1) + ") 0 0"
                : "character varying(" + kind.substr(1) + ") YES NO";
  }
  return "?";
}

std::vector<std::string> ExpectedColumns(Engine engine, const char* columns) {
  std::vector<std::string> out;
  for (const std::string& col : Split(columns, '|')) {
    size_t blank = col.find(' ');
    out.push_back(col.substr(0, blank) + " " + Describe(engine, col.substr(blank + 1)));
  }
  return out;
}

// One text column of every row.
std::vector<std::string> Texts(kxdb::Connection& conn, const std::u16string& sql,
                               const std::u16string& param) {
  std::vector<kxdb::Row> rows;
  const kxdb::Value params[] = {param};
  EXPECT_KX_OK(conn.Query(sql, params, &rows)) << U8(sql);
  std::vector<std::string> out;
  for (const kxdb::Row& row : rows) {
    const auto* text = row.empty() ? nullptr : std::get_if<std::u16string>(&row[0]);
    out.push_back(text ? U8(*text) : "<not text>");
  }
  return out;
}

std::vector<std::string> ActualColumns(Engine engine, kxdb::Connection& conn,
                                       const std::u16string& table) {
  if (engine == Engine::kEmbedded) {
    return Texts(conn,
                 u"SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk "
                 u"FROM pragma_table_info(?) ORDER BY cid",
                 table);
  }
  return Texts(conn,
               u"SELECT column_name || ' ' || data_type || "
               u"coalesce('(' || character_maximum_length || ')', '') || ' ' || is_nullable || "
               u"' ' || CASE is_identity WHEN 'YES' THEN identity_generation ELSE 'NO' END "
               u"FROM information_schema.columns "
               u"WHERE table_schema = 'public' AND table_name = ? ORDER BY ordinal_position",
               table);
}

// "name [unique ]col,col" per index, by name.
std::vector<std::string> ActualIndexes(Engine engine, kxdb::Connection& conn,
                                       const std::u16string& table) {
  if (engine == Engine::kEmbedded) {
    return Texts(conn,
                 u"SELECT il.name || CASE il.\"unique\" WHEN 1 THEN ' unique ' ELSE ' ' END || "
                 u"group_concat(ii.name, ',') FROM pragma_index_list(?1) il, "
                 u"pragma_index_info(il.name) ii WHERE il.origin = 'c' "
                 u"GROUP BY il.name ORDER BY il.name",
                 table);
  }
  return Texts(conn,
               u"SELECT i.relname || CASE WHEN x.indisunique THEN ' unique ' ELSE ' ' END || "
               u"string_agg(a.attname, ',' ORDER BY k.n) "
               u"FROM pg_index x JOIN pg_class i ON i.oid = x.indexrelid "
               u"JOIN pg_class t ON t.oid = x.indrelid "
               u"CROSS JOIN LATERAL unnest(x.indkey) WITH ORDINALITY AS k(attnum, n) "
               u"JOIN pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum "
               u"WHERE t.relname = ? GROUP BY i.relname, x.indisunique ORDER BY i.relname",
               table);
}

class StoreSchemaTest : public testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::kServer) KX_REQUIRE_PG();
    InitReporting(u"LogServer", 0);
    ASSERT_EQ(CKXEInterface::Create(&server_), S_OK);
    char tmpl[] = "/tmp/kx_schema_test.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    LogbookSettings& s = server_->settings;
    s.LogPath = kx::Utf8ToUtf16(dir_);
    if (server()) {
      s.UseSqlServer = true;
      s.DataServer = kxtest::PgServer();
    }
  }
  void TearDown() override {
    for (const std::u16string& db : databases_) DropDatabase(db);
    if (server_) server_->Release();
    ExitReporting();
    ResetReportingForTesting();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool server() const { return GetParam() == Engine::kServer; }

  // Points the settings at a fresh store of that layout: a database of this
  // test (server) or a file in the test's directory (embedded). Returns the
  // store to pass to CreateDB for logbook `name`.
  std::u16string UseStore(StoreLayout layout, const std::string& name) {
    LogbookSettings& s = server_->settings;
    s.StorageWithNames = layout == StoreLayout::kNames;
    if (!server()) return kx::Utf8ToUtf16(dir_ + "/" + name + ".KXL");
    std::u16string db = kx::Utf8ToUtf16("kx_schema_test_" + std::to_string(::getpid()) + "_" +
                                        std::to_string(databases_.size()));
    databases_.push_back(db);
    s.SqlDatabaseName = u"@SQL@" + db;
    return kx::Utf8ToUtf16(name);
  }
  // Switches to another logbook in the same store.
  std::u16string Logbook(const std::string& name) const {
    return server() ? kx::Utf8ToUtf16(name) : kx::Utf8ToUtf16(dir_ + "/" + name + ".KXL");
  }

  std::unique_ptr<kxdb::Connection> Open(const std::u16string& store) {
    kxdb::StoreParams p;
    if (server()) {
      p.databaseName = server_->settings.SqlDatabaseName;
      p.server = server_->settings.DataServer;
    } else {
      p.databaseName = store;
    }
    std::unique_ptr<kxdb::Connection> conn;
    EXPECT_KX_OK(kxdb::OpenStore(p, false, &conn));
    return conn;
  }

  void DropDatabase(const std::u16string& db) {
    kxdb::StoreParams p;
    p.databaseName = u"@SQL@";
    p.server = kxtest::PgServer();
    std::unique_ptr<kxdb::Connection> conn;
    if (!kxdb::OpenStore(p, false, &conn).ok()) return;
    conn->Execute(u"DROP DATABASE IF EXISTS " + conn->dialect().QuoteIdentifier(db) +
                  u" WITH (FORCE)");
  }

  // Reports of the creation so far.
  int CreateReports() const {
    std::string text = log_.Text();
    int n = 0;
    for (size_t at = text.find("cannot create DB"); at != std::string::npos;
         at = text.find("cannot create DB", at + 1)) {
      ++n;
    }
    return n;
  }

  kxtest::TempRegistry registry_;
  kxtest::TempRuntimeLog log_;
  CKXEInterface* server_ = nullptr;
  std::string dir_;
  std::vector<std::u16string> databases_;
};

TEST_P(StoreSchemaTest, CreatesEveryTableColumnAndIndexOfBothLayouts) {
  struct Layout {
    StoreLayout layout;
    std::vector<ExpectedTable> tables;  // "Logbook"/"Notes" are per logbook on the server
    std::map<std::string, std::vector<std::string>> fileIndexes;
    std::map<std::string, std::vector<std::string>> serverIndexes;
  };
  const std::vector<std::string> entryIndexes = {
      "Logbook_CatID CatID",         "Logbook_CatIDDate CatID,Date",
      "Logbook_CatIDUser CatID,User", "Logbook_CatIDUserDate CatID,User,Date",
      "Logbook_Date Date",           "Logbook_ID ID",
      "Logbook_User User",           "Logbook_UserDate User,Date"};
  const std::vector<std::string> notesIndexes = {
      "Notes_Date Date", "Notes_DateUser Date,User", "Notes_ID unique ID",
      "Notes_ParentID ParentID", "Notes_User User"};
  const Layout layouts[] = {
      {StoreLayout::kIdentifiers,
       {{"Logbook", kIdentEntry},
        {"Notes", kNotes},
        {"Categories", kIdentCategories},
        {"Events", kIdentEvents}},
       {{"Logbook", entryIndexes},
        {"Notes", notesIndexes},
        {"Categories", {"Categories_CatID unique CatID"}},
        {"Events", {"Events_CatID CatID", "Events_Event Event", "Events_ID unique CatID,Event"}}},
       {{"Logbook", {"Logbook#L1_Date Date"}},
        {"Notes", {"Notes#L1_HistoricalLogID ID"}},
        {"Categories", {"Categories_CatID unique CatID"}},
        {"Events", {"Events_ID unique Event,CatID"}}}},
      {StoreLayout::kNames,
       {{"Logbook", kNameEntry},
        {"Notes", kNotes},
        {"Categories", kNameCategories},
        {"Events", kNameEvents}},
       {{"Logbook", entryIndexes},
        {"Notes", notesIndexes},
        {"Categories", {"Categories_Name unique Name"}},
        {"Events", {"Events_Name unique CatID,Name"}},
        {"CollectedLogs", {}}},
       {{"Logbook", {"Logbook#L1_Date Date"}},
        {"Notes", {"Notes#L1_HistoricalLogID ID"}},
        {"Categories", {"Categories_Name unique Name"}},
        {"Events", {"Events_Name unique Name,CatID"}}}},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.layout == StoreLayout::kNames ? "name-based" : "identifier-based");
    const std::u16string store = UseStore(l.layout, "L1");
    ASSERT_TRUE(server_->logbook().CreateDB(store, false, false));
    auto conn = Open(store);
    ASSERT_TRUE(conn);
    std::vector<ExpectedTable> tables = l.tables;
    if (!server() && l.layout == StoreLayout::kNames) tables.push_back({"CollectedLogs", kCollected});
    for (const ExpectedTable& t : tables) {
      SCOPED_TRACE(t.name);
      std::string name = t.name;
      if (server() && (name == "Logbook" || name == "Notes")) name += "#L1";
      EXPECT_EQ(ActualColumns(GetParam(), *conn, kx::Utf8ToUtf16(name)),
                ExpectedColumns(GetParam(), t.columns));
      const auto& indexes = server() ? l.serverIndexes : l.fileIndexes;
      EXPECT_EQ(ActualIndexes(GetParam(), *conn, kx::Utf8ToUtf16(name)), indexes.at(t.name));
    }
    if (server()) {
      EXPECT_EQ(Texts(*conn, u"SELECT name FROM \"LogbookTables\" WHERE name = ?",
                      u"Logbook#L1"),
                std::vector<std::string>{"Logbook#L1"});
    }
  }
  EXPECT_EQ(CreateReports(), 0);
}

TEST_P(StoreSchemaTest, SecondLogbookReusesTheSharedTablesSilently) {
  const std::u16string first = UseStore(StoreLayout::kNames, "L1");
  ASSERT_TRUE(server_->logbook().CreateDB(first, false, false));
  auto conn = Open(first);
  ASSERT_TRUE(conn);
  const kxdb::Value row[] = {std::u16string(u"Cat")};
  ASSERT_KX_OK(conn->Execute(u"INSERT INTO \"Categories\" (\"Name\") VALUES (?)", row));
  // The unique index refuses the same name again.
  EXPECT_EQ(conn->Execute(u"INSERT INTO \"Categories\" (\"Name\") VALUES (?)", row).code(),
            kx::Status::Code::kConstraint);
  conn.reset();

  // The server's notices about what exists already go to the trace, never
  // to the host's stderr.
  const std::u16string second = Logbook("L2");
  testing::internal::CaptureStderr();
  EXPECT_TRUE(server_->logbook().CreateDB(second, false, false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  if (server()) {
    EXPECT_NE(log_.Text().find("PostgreSQL NOTICE:  relation \"LogbookTables\" already exists"),
              std::string::npos)
        << log_.Text();
  }
  EXPECT_EQ(CreateReports(), 0);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kNone);
  conn = Open(second);
  ASSERT_TRUE(conn);
  bool exists = false;
  EXPECT_KX_OK(conn->TableExists(server() ? u"Logbook#L2" : u"Logbook", &exists));
  EXPECT_TRUE(exists);
  // The server's shared catalogue keeps its rows; a new file starts empty.
  EXPECT_EQ(Texts(*conn, u"SELECT \"Name\" FROM \"Categories\" WHERE \"Name\" <> ?", u"x").size(),
            server() ? 1u : 0u);
  EXPECT_EQ(server_->logbook().storeTemplatesBuilt(), server() ? 0u : 1u);  // built once
}

// Only the counter numbers the rows: a row with an ID of its own is refused
// (on the server; SQLite's counter is the row key, which refuses a number
// in use), and the counter's numbers never meet one given by hand.
TEST_P(StoreSchemaTest, CounterColumnsTakeNoNumberGivenByHand) {
  const std::u16string store = UseStore(StoreLayout::kNames, "L1");
  ASSERT_TRUE(server_->logbook().CreateDB(store, false, false));
  auto conn = Open(store);
  ASSERT_TRUE(conn);
  const std::u16string entry =
      conn->dialect().QuoteIdentifier(server() ? u"Logbook#L1" : u"Logbook");
  for (const std::u16string& table : {entry, std::u16string(u"\"Categories\"")}) {
    SCOPED_TRACE(U8(table));
    const std::u16string column = table == entry ? u"\"CatID\"" : u"\"Name\"";
    const kxdb::Value given[] = {int64_t{1}, std::u16string(u"5")};
    const kxdb::Value counted[] = {std::u16string(u"6")};
    const kx::Status byHand =
        conn->Execute(u"INSERT INTO " + table + u" (\"ID\", " + column + u") VALUES (?, ?)", given);
    ASSERT_KX_OK(
        conn->Execute(u"INSERT INTO " + table + u" (" + column + u") VALUES (?)", counted));
    std::vector<kxdb::Row> rows;
    ASSERT_KX_OK(conn->Query(u"SELECT count(*), count(DISTINCT \"ID\") FROM " + table, {}, &rows));
    if (server()) {
      // 428C9: a value for a GENERATED ALWAYS column
      EXPECT_EQ(byHand.code(), kx::Status::Code::kStatementError);
      EXPECT_EQ(rows[0], (kxdb::Row{int64_t{1}, int64_t{1}}));
    } else {
      EXPECT_KX_OK(byHand);  // the row key: 1 is free, and the counter goes on from it
      EXPECT_EQ(rows[0], (kxdb::Row{int64_t{2}, int64_t{2}}));
    }
  }
}

TEST_P(StoreSchemaTest, UncreatableStoreIsReportedOnceAndSetsTheErrorState) {
  std::u16string store = UseStore(StoreLayout::kIdentifiers, "L1");
  if (server()) {
    server_->settings.DataServer = kx::Utf8ToUtf16(dir_ + "/no-such-server:1");
  } else {
    store = kx::Utf8ToUtf16(dir_ + "/missing/L1.KXL");
  }
  EXPECT_FALSE(server_->logbook().CreateDB(store, false, false));
  EXPECT_FALSE(server_->logbook().CreateDB(store, false, false));
  EXPECT_EQ(CreateReports(), 1);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kOpenFailed);
  const std::string text = log_.Text();
  if (server()) {
    EXPECT_NE(text.find(".mdf <" + dir_ + "/no-such-server:1> - Error: 0x80004005"),
              std::string::npos)
        << text;
  } else {
    EXPECT_NE(text.find("cannot create DB: " + dir_ + "/missing/L1.KXL"), std::string::npos)
        << text;
  }
}

// A logbook name the server would cut is refused once, with E_INVALIDARG,
// before any table of it exists; names up to the limit stay apart.
TEST_P(StoreSchemaTest, ServerRefusesANameItWouldCut) {
  if (!server()) GTEST_SKIP() << "file stores have no identifier limit";
  ASSERT_TRUE(server_->logbook().CreateDB(UseStore(StoreLayout::kIdentifiers, "L1"), false, false));
  // 42 characters: the tables fit, "Notes#<name>_HistoricalLogID" is 64 bytes.
  const std::u16string tooLong(42, u'n');
  EXPECT_FALSE(server_->logbook().CreateDB(tooLong, false, false));
  EXPECT_FALSE(server_->logbook().CreateDB(tooLong, false, false));
  EXPECT_EQ(CreateReports(), 1);
  EXPECT_EQ(server_->logbook().error(), kxls::LogbookError::kOpenFailed);
  EXPECT_NE(log_.Text().find("/[Logbook#" + U8(tooLong) + "] <" + U8(server_->settings.DataServer) +
                             "> - Error: 0x80070057"),
            std::string::npos)
      << log_.Text();
  auto conn = Open(u"");
  ASSERT_TRUE(conn);
  EXPECT_EQ(Texts(*conn, u"SELECT relname::text FROM pg_class WHERE relname LIKE ?",
                  u"%nnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnnn%"),
            std::vector<std::string>{});

  // Two names that the server would cut to the same 63 bytes: neither is made.
  for (char16_t last : {u'1', u'2'}) {
    EXPECT_FALSE(server_->logbook().CreateDB(std::u16string(63, u'x') + last, false, false));
  }
  // The longest names that fit, differing in their last character, are two
  // logbooks.
  const std::u16string a = std::u16string(40, u'm') + u'1', b = std::u16string(40, u'm') + u'2';
  ASSERT_TRUE(server_->logbook().CreateDB(a, false, false));
  ASSERT_TRUE(server_->logbook().CreateDB(b, false, false));
  ASSERT_KX_OK(conn->Execute(u"INSERT INTO " + conn->dialect().QuoteIdentifier(u"Logbook#" + a) +
                             u" (\"CatID\") VALUES (1)"));
  // Two entry tables with their Date indexes, two notes tables and their
  // two indexes.
  EXPECT_EQ(Texts(*conn,
                  u"SELECT count(*)::text FROM pg_class WHERE relkind IN ('r', 'i') AND "
                  u"relname LIKE ?",
                  u"%mmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmmm_%"),
            std::vector<std::string>{"8"});
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(conn->Query(
      u"SELECT count(*) FROM " + conn->dialect().QuoteIdentifier(u"Logbook#" + b), {}, &rows));
  EXPECT_EQ(rows.at(0).at(0), kxdb::Value(int64_t{0}));
}

// The catalogue's copies reach the tables that CreateDB made, in both
// engines; names with a quote, a percent sign and non-ASCII letters are
// stored as they are.
TEST_P(StoreSchemaTest, CatalogueCopiesIntoACreatedLogbook) {
  const std::u16string odd = u"Pump's 100% \u00D6lstand";
  for (StoreLayout layout : {StoreLayout::kIdentifiers, StoreLayout::kNames}) {
    SCOPED_TRACE(layout == StoreLayout::kNames ? "names" : "identifiers");
    const std::u16string store = UseStore(layout, "C1");
    ASSERT_TRUE(server_->logbook().CreateDB(store, false, false));
    server_->settings.CurrentPath = store;
    int32_t cat = 0, event = 0, empty = 0;
    ASSERT_EQ(server_->catalogue().AddCategory(odd, 0, false, &cat, false), RecordAddition::kDone);
    ASSERT_EQ(server_->catalogue().AddEvent(cat, u"On", 0, false, &event, false),
              RecordAddition::kDone);
    ASSERT_EQ(server_->catalogue().AddCategory(u"No events", 0, false, &empty, false),
              RecordAddition::kDone);
    if (layout == StoreLayout::kNames) {
      server_->catalogue().SyncByNames(false, nullptr, nullptr);
    } else {
      server_->catalogue().SyncByIds(nullptr, nullptr);
    }
    auto conn = Open(store);
    ASSERT_TRUE(conn);
    // Identifiers: a category without events is not part of the full copy.
    // Names: every added record is written at once, so it is there.
    std::vector<std::string> categories{U8(odd)};
    if (layout == StoreLayout::kNames) categories.push_back("No events");
    EXPECT_EQ(Texts(*conn,
                    u"SELECT \"Name\" FROM \"Categories\" WHERE \"Name\" <> ? ORDER BY 1 DESC",
                    u""),
              categories);
    EXPECT_EQ(Texts(*conn, u"SELECT \"Name\" FROM \"Events\" WHERE \"Name\" <> ?", u""),
              std::vector<std::string>{"On"});
    if (layout == StoreLayout::kNames) {
      EXPECT_NE(server_->catalogue().FindCatIdx(odd)->DbId, 0);
    }
    server_->catalogue().Clear();
  }
}

// The server tables are ordinary PostgreSQL tables that psql describes.
TEST_P(StoreSchemaTest, PsqlReadsTheServerTables) {
  if (!server()) GTEST_SKIP() << "psql reads server stores only";
  const std::u16string store = UseStore(StoreLayout::kIdentifiers, "L1");
  ASSERT_TRUE(server_->logbook().CreateDB(store, false, false));
  const std::string where = U8(kxtest::PgServer());
  const std::string host = where.substr(0, where.rfind(':'));
  const std::string port = where.substr(where.rfind(':') + 1);
  const std::string db = U8(server_->settings.SqlDatabaseName.substr(5));
  std::string out;
  const std::string command = "psql -X -h '" + host + "' -p " + port + " -d '" + db +
                              "' -c '\\d \"Logbook#L1\"' 2>&1";
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0) << out;
  }
  for (const char* column : {" ID ", " CatID ", " Event ", " User ", " Date ", " Text ",
                             " TextID ", " Param1 ", " Param2 ", " HasNotes ", " SortBuffer ",
                             " UTCDate ", " Machine "}) {
    EXPECT_NE(out.find(column), std::string::npos) << column << "\n" << out;
  }
  EXPECT_NE(out.find("timestamp(3) without time zone"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreSchemaTest,
                         testing::Values(Engine::kEmbedded, Engine::kServer),
                         [](const testing::TestParamInfo<Engine>& info) {
                           return info.param == Engine::kEmbedded ? "Embedded" : "Server";
                         });

// Every identifier of a server logbook within 63 bytes of UTF-8: the notes
// index "Notes#<name>_HistoricalLogID" is the longest, 22 bytes plus the name.
TEST(ServerLogbookNameTest, EveryIdentifierFitsIn63Bytes) {
  EXPECT_EQ(kMaxServerIdentifierBytes, 63u);
  auto repeat = [](std::u16string_view unit, int n) {
    std::u16string s;
    for (int i = 0; i < n; ++i) s += unit;
    return s;
  };
  const std::pair<std::u16string, bool> cases[] = {
      {u"2026-12-12", true},
      {repeat(u"a", 40), true},
      {repeat(u"a", 41), true},
      {repeat(u"a", 42), false},
      {repeat(u"\u00FC", 20) + u"a", true},  // 41 bytes in 21 characters
      {repeat(u"\u00FC", 21), false},        // 42 bytes
      {repeat(u"\u65E5", 13), true},         // 39 bytes
      {repeat(u"\u65E5", 14), false},        // 42 bytes
      {repeat(u"\U0001F600", 10), true},     // 40 bytes in 20 UTF-16 units
      {repeat(u"\U0001F600", 11), false},    // 44 bytes
  };
  for (const auto& [name, fits] : cases) {
    EXPECT_EQ(ServerLogbookNameFits(name), fits) << U8(name);
  }
  // A plain table is its name alone, without indexes.
  EXPECT_TRUE(ServerTableNameFits(CollectedLogsTableDef(), repeat(u"c", 63)));
  EXPECT_FALSE(ServerTableNameFits(CollectedLogsTableDef(), repeat(u"c", 64)));
  EXPECT_FALSE(ServerTableNameFits(NotesTableDef(), u"Notes#" + repeat(u"a", 42)));
}

// The server-only creation flags: a plain table without prefix, catalogue or
// notes, and an entry table without a counter.
TEST(ServerStoreSchema, PlainTableAndNoIdentity) {
  KX_REQUIRE_PG();
  kxtest::TempRegistry registry;
  kxtest::TempRuntimeLog log;
  CKXEInterface* server = nullptr;
  ASSERT_EQ(CKXEInterface::Create(&server), S_OK);
  const std::u16string db =
      kx::Utf8ToUtf16("kx_schema_test_plain_" + std::to_string(::getpid()));
  server->settings.UseSqlServer = true;
  server->settings.StorageWithNames = true;
  server->settings.DataServer = kxtest::PgServer();
  server->settings.SqlDatabaseName = u"@SQL@" + db;
  EXPECT_TRUE(server->logbook().CreateDB(u"Collect1", true, true));
  EXPECT_TRUE(server->logbook().CreateDB(u"L1", true, false));

  kxdb::StoreParams p;
  p.databaseName = server->settings.SqlDatabaseName;
  p.server = server->settings.DataServer;
  std::unique_ptr<kxdb::Connection> conn;
  ASSERT_KX_OK(kxdb::OpenStore(p, false, &conn));
  std::vector<std::string> plain = ExpectedColumns(Engine::kServer, kCollected);
  plain[0] = "ID integer YES NO";  // no counter, nullable
  EXPECT_EQ(ActualColumns(Engine::kServer, *conn, u"Collect1"), plain);
  EXPECT_EQ(ActualColumns(Engine::kServer, *conn, u"Logbook#L1")[0], "ID integer YES NO");
  // Shared tables keep their counters.
  EXPECT_EQ(ActualColumns(Engine::kServer, *conn, u"Categories")[0], "ID integer NO ALWAYS");
  for (const char16_t* absent : {u"Logbook#Collect1", u"Notes#Collect1"}) {
    bool exists = true;
    EXPECT_KX_OK(conn->TableExists(absent, &exists));
    EXPECT_FALSE(exists);
  }
  conn.reset();
  p.databaseName = u"@SQL@";
  ASSERT_KX_OK(kxdb::OpenStore(p, false, &conn));
  conn->Execute(u"DROP DATABASE IF EXISTS " + conn->dialect().QuoteIdentifier(db) +
                u" WITH (FORCE)");
  server->Release();
}

// Server databases are UTF8 whatever the cluster's default: on a cluster made
// under LANG=C (SQL_ASCII, which would count varchar widths in bytes) a
// 50-character user name of umlauts still fits its 50 characters.
TEST(ServerStoreSchema, DatabasesAreCreatedInUtf8) {
  KX_REQUIRE_PG();
  kxtest::ExtraPgServer asciiCluster("--encoding=SQL_ASCII --locale=C --no-sync");
  ASSERT_FALSE(asciiCluster.server().empty()) << "cannot start a SQL_ASCII test server";
  const std::pair<const char*, std::u16string> clusters[] = {
      {"test server", kxtest::PgServer()},
      {"SQL_ASCII cluster", kx::Utf8ToUtf16(asciiCluster.server())},
  };
  for (const auto& [what, dataServer] : clusters) {
    SCOPED_TRACE(what);
    kxtest::TempRegistry registry;
    kxtest::TempRuntimeLog log;
    CKXEInterface* server = nullptr;
    ASSERT_EQ(CKXEInterface::Create(&server), S_OK);
    const std::u16string db = kx::Utf8ToUtf16("kx_schema_test_utf8_" + std::to_string(::getpid()));
    server->settings.UseSqlServer = true;
    server->settings.DataServer = dataServer;
    server->settings.SqlDatabaseName = u"@SQL@" + db;
    EXPECT_TRUE(server->logbook().CreateDB(u"L1", false, false));
    server->Release();

    kxdb::StoreParams p;
    p.databaseName = u"@SQL@";
    p.server = dataServer;
    std::unique_ptr<kxdb::Connection> conn;
    ASSERT_KX_OK(kxdb::OpenStore(p, false, &conn));
    EXPECT_EQ(Texts(*conn,
                    u"SELECT pg_encoding_to_char(encoding)::text FROM pg_database "
                    u"WHERE datname = ?",
                    db),
              std::vector<std::string>{"UTF8"});
    p.databaseName = u"@SQL@" + db;
    std::unique_ptr<kxdb::Connection> store;
    ASSERT_KX_OK(kxdb::OpenStore(p, false, &store));
    const kxdb::Value user[] = {std::u16string(50, u'\u00FC')};
    EXPECT_KX_OK(store->Execute(u"INSERT INTO \"Logbook#L1\" (\"User\") VALUES (?)", user));
    store.reset();
    conn->Execute(u"DROP DATABASE IF EXISTS " + conn->dialect().QuoteIdentifier(db) +
                  u" WITH (FORCE)");
  }
}

// A file of the older format, whose entry table lacks UTCDate and Machine,
// gains both when a statement on it fails; the rows copied from it get its
// name as SortBuffer where they have none (a sealed row keeps what it has).
TEST(EmbeddedStoreUpgrade, OldFileGainsColumnsAndCopiedRowsTheirLogbook) {
  char tmpl[] = "/tmp/kx_upgrade_test.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  kxdb::StoreParams old, collection;
  old.databaseName = kx::Utf8ToUtf16(dir + "/2026-12-12.KXL");
  collection.databaseName = kx::Utf8ToUtf16(dir + "/Collection.KXL");
  std::unique_ptr<kxdb::Connection> conn;
  ASSERT_KX_OK(kxdb::OpenStore(old, true, &conn));
  ASSERT_KX_OK(
      conn->Execute(u"CREATE TABLE \"Logbook\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                    u"\"CatID\" INTEGER, \"Event\" INTEGER, \"User\" TEXT(50), "
                    u"\"Date\" REAL, \"Text\" TEXT, \"TextID\" TEXT(255), "
                    u"\"Param1\" TEXT(255), \"Param2\" INTEGER, \"HasNotes\" INTEGER, "
                    u"\"SortBuffer\" TEXT(255))"));
  ASSERT_KX_OK(conn->Execute(u"INSERT INTO \"Logbook\" (\"CatID\") VALUES (1)"));
  conn.reset();
  ASSERT_KX_OK(kxdb::OpenStore(collection, true, &conn));
  ASSERT_KX_OK(
      conn->Execute(u"CREATE TABLE \"Logbook\" (\"ID\" INTEGER, \"SortBuffer\" TEXT(255))"));
  // Two copied rows without a logbook name, one from another logbook, and
  // one without a name whose seal covers it as it is.
  ASSERT_KX_OK(
      conn->Execute(u"INSERT INTO \"Logbook\" VALUES (1, NULL), (2, ''), (3, 'Other'), (4, '')"));
  ASSERT_KX_OK(
      conn->Execute(u"CREATE TABLE \"Seals\" (\"Position\" INTEGER PRIMARY KEY, "
                    u"\"EntryID\" INTEGER)"));
  ASSERT_KX_OK(conn->Execute(u"INSERT INTO \"Seals\" VALUES (1, NULL), (2, 4)"));
  conn.reset();

  // Names the new columns, so it fails on the old file until they exist.
  EXPECT_KX_OK(UpgradeLogbook(old, collection,
                              u"UPDATE \"Logbook\" SET \"Machine\" = 'm' WHERE \"UTCDate\" IS NULL",
                              StoreLayout::kIdentifiers));

  ASSERT_KX_OK(kxdb::OpenStore(old, false, &conn));
  std::vector<std::string> columns = ActualColumns(Engine::kEmbedded, *conn, u"Logbook");
  ASSERT_EQ(columns.size(), 13u);
  EXPECT_EQ(columns[11], "UTCDate REAL 0 0");
  EXPECT_EQ(columns[12], "Machine TEXT(100) 0 0");
  conn.reset();
  ASSERT_KX_OK(kxdb::OpenStore(collection, false, &conn));
  EXPECT_EQ(Texts(*conn, u"SELECT \"SortBuffer\" FROM \"Logbook\" WHERE \"ID\" > ? ORDER BY \"ID\"",
                  u"0"),
            (std::vector<std::string>{"2026-12-12", "2026-12-12", "Other", ""}));
  conn.reset();
  std::filesystem::remove_all(dir);
}

// A logbook created over one whose writer was killed starts empty: the old
// file's "-wal" still holds committed entries, which SQLite would replay into
// the new file.
TEST(EmbeddedStoreFile, NewLogbookNeverTakesAKilledWritersLog) {
  kxtest::TempRegistry registry;
  kxtest::TempRuntimeLog log;
  CKXEInterface* server = nullptr;
  ASSERT_EQ(CKXEInterface::Create(&server), S_OK);
  char tmpl[] = "/tmp/kx_schema_wal.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  kxdb::StoreParams p;
  p.databaseName = kx::Utf8ToUtf16(dir + "/L1.KXL");
  ASSERT_TRUE(server->logbook().CreateDB(p.databaseName, false, false));
  ASSERT_TRUE(kxtest::InsertAndDie(p, u"INSERT INTO \"Logbook\" (\"CatID\") VALUES (1)", 10));
  ASSERT_GT(std::filesystem::file_size(dir + "/L1.KXL-wal"), 0u);

  ASSERT_TRUE(server->logbook().CreateDB(p.databaseName, false, false));
  std::unique_ptr<kxdb::Connection> conn;
  ASSERT_KX_OK(kxdb::OpenStore(p, false, &conn));
  std::vector<kxdb::Row> rows;
  ASSERT_KX_OK(conn->Query(u"SELECT count(*) FROM \"Logbook\"", {}, &rows));
  EXPECT_EQ(rows.at(0).at(0), kxdb::Value(int64_t{0}));
  conn.reset();
  server->Release();
  std::filesystem::remove_all(dir);
}

// The files are plain SQLite databases that the command-line shell reads.
TEST(EmbeddedStoreFile, ShellReadsTheCreatedSchema) {
  if (!std::filesystem::exists("/usr/bin/sqlite3")) GTEST_SKIP() << "no sqlite3 shell";
  kxtest::TempRegistry registry;
  kxtest::TempRuntimeLog log;
  CKXEInterface* server = nullptr;
  ASSERT_EQ(CKXEInterface::Create(&server), S_OK);
  char tmpl[] = "/tmp/kx_schema_shell.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string path = dir + "/L1.KXL";
  ASSERT_TRUE(server->logbook().CreateDB(kx::Utf8ToUtf16(path), false, false));
  server->Release();
  std::string out;
  if (FILE* p = ::popen(("/usr/bin/sqlite3 -readonly '" + path + "' .schema").c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  EXPECT_NE(out.find("\"Logbook\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, "
                     "\"CatID\" INTEGER, \"Event\" INTEGER, \"User\" TEXT(50), \"Date\" REAL"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("CREATE INDEX \"Logbook_CatIDUserDate\""), std::string::npos) << out;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kxls
