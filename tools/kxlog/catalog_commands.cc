// kxlog catalog list|add-category|add-event: the categories and events of
// the active project (the tables TlogCategories and TlogEvents of its
// database), which the log server loads at start-up.
//
// The tool is a program of its own outside the server, so it reads and
// writes the project database through the SQLite C API directly, as the
// runtime does, rather than linking the server's store layer. Values are
// always bound. The add commands create the two tables when they are
// missing; they follow the server's rules: an existing identifier or name
// adds nothing, identifiers assigned count from 1001, and a category wanted
// below 1000 starts disabled. Identifiers and text identifiers are 32-bit
// numbers, as the server reads them; each add checks and inserts in one
// write transaction, so two adders of one name cannot both add it. Names are
// printed with their control characters escaped.
#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "project_lookup.h"

namespace kxlog {
namespace {

constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS TlogCategories(CatID INTEGER PRIMARY KEY, Name TEXT NOT NULL,"
    " TextID INTEGER NOT NULL DEFAULT 0, Enabled INTEGER NOT NULL DEFAULT 1);"
    "CREATE TABLE IF NOT EXISTS TlogEvents(Event INTEGER NOT NULL, CatID INTEGER NOT NULL,"
    " Name TEXT NOT NULL, TextID INTEGER NOT NULL DEFAULT 0, Enabled INTEGER NOT NULL DEFAULT 1,"
    " PRIMARY KEY(CatID, Event));";

constexpr int64_t kMinId = std::numeric_limits<int32_t>::min();
constexpr int64_t kMaxId = std::numeric_limits<int32_t>::max();

// A name for the terminal: C0 and C1 control characters and DEL as escapes
// ("\x1B", "\u009B"), so a name cannot move the cursor, clear the screen or
// retitle the window. Bytes that are no UTF-8 show as U+FFFD.
std::string Printable(const std::string& name) {
  std::string out;
  for (char16_t c : kx::Utf8ToUtf16(name)) {
    char buf[8];
    if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", static_cast<unsigned>(c));
      out += buf;
    } else if (c >= 0x80 && c <= 0x9F) {
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += kx::Utf16ToUtf8(std::u16string_view(&c, 1));
    }
  }
  return out;
}

struct Entry {
  int64_t id = 0;
  int64_t catId = 0;
  std::string name;
  int64_t textId = 0;
  bool enabled = true;
};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// The active project's database; writing creates the tables when missing.
// A missing database file is never created.
Db OpenProjectDb(bool writing, std::string* error) {
  kxrt::ProjectLocation project;
  kx::Status s = kxrt::FindActiveProject(kx::reg::Registry(), &project);
  if (!s.ok()) {
    *error = s.message() + "; run 'kxlog init' first";
    return nullptr;
  }
  sqlite3* raw = nullptr;
  int flags = writing ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY;
  int rc = sqlite3_open_v2(project.databasePath.c_str(), &raw, flags, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    *error = "cannot open " + project.databasePath + ": " +
             (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)) + "; run 'kxlog init' first";
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), 5000);
  if (writing && sqlite3_exec(db.get(), kCreateTables, nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = "cannot create the catalogue tables: " + std::string(sqlite3_errmsg(db.get()));
    return nullptr;
  }
  return db;
}

Stmt Prepare(sqlite3* db, const char* sql, std::string* error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    *error = sqlite3_errmsg(db);
    return nullptr;
  }
  return Stmt(raw);
}

std::string ColumnText(sqlite3_stmt* s, int i) {
  const unsigned char* text = sqlite3_column_text(s, i);
  return text ? reinterpret_cast<const char*>(text) : "";
}

bool TableExists(sqlite3* db, const char* table) {
  std::string error;
  Stmt s = Prepare(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", &error);
  if (!s) return false;
  sqlite3_bind_text(s.get(), 1, table, -1, SQLITE_TRANSIENT);
  return sqlite3_step(s.get()) == SQLITE_ROW;
}

// Rows of a query whose columns are (id, catId, name, textId, enabled).
bool ReadEntries(sqlite3* db, const char* sql, std::optional<int64_t> catId,
                 std::vector<Entry>* out, std::string* error) {
  Stmt s = Prepare(db, sql, error);
  if (!s) return false;
  if (catId) sqlite3_bind_int64(s.get(), 1, *catId);
  int rc;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    Entry e;
    e.id = sqlite3_column_int64(s.get(), 0);
    e.catId = sqlite3_column_int64(s.get(), 1);
    e.name = ColumnText(s.get(), 2);
    e.textId = sqlite3_column_int64(s.get(), 3);
    e.enabled = sqlite3_column_type(s.get(), 4) == SQLITE_NULL || sqlite3_column_int64(s.get(), 4);
    out->push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// A category given as its identifier or its name (exact, as the server
// compares names). An identifier is taken first.
std::optional<Entry> FindCategory(sqlite3* db, const std::string& what, std::string* error) {
  if (!TableExists(db, "TlogCategories")) return std::nullopt;
  std::vector<Entry> rows;
  char* end = nullptr;
  long long id = std::strtoll(what.c_str(), &end, 10);
  if (!what.empty() && *end == '\0') {
    if (!ReadEntries(db,
                     "SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories"
                     " WHERE CatID = ?",
                     id, &rows, error)) {
      return std::nullopt;
    }
    if (!rows.empty()) return rows[0];
  }
  Stmt s = Prepare(db,
                   "SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories"
                   " WHERE Name = ? ORDER BY CatID",
                   error);
  if (!s) return std::nullopt;
  sqlite3_bind_text(s.get(), 1, what.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
  Entry e;
  e.id = e.catId = sqlite3_column_int64(s.get(), 0);
  e.name = ColumnText(s.get(), 2);
  e.textId = sqlite3_column_int64(s.get(), 3);
  e.enabled = sqlite3_column_type(s.get(), 4) == SQLITE_NULL || sqlite3_column_int64(s.get(), 4);
  return e;
}

nlohmann::json ToJson(const Entry& e, bool isEvent) {
  nlohmann::json j;
  if (isEvent) {
    j["event"] = e.id;
    j["catId"] = e.catId;
  } else {
    j["catId"] = e.id;
  }
  j["name"] = e.name;
  j["textId"] = e.textId;
  j["enabled"] = e.enabled;
  return j;
}

int List(const std::optional<std::string>& eventsOf, bool json) {
  std::string error;
  Db db = OpenProjectDb(false, &error);
  if (!db) return Fail(error);
  std::vector<Entry> rows;
  if (eventsOf) {
    std::optional<Entry> category = FindCategory(db.get(), *eventsOf, &error);
    if (!category) return Fail(error.empty() ? "no category " + *eventsOf : error);
    if (TableExists(db.get(), "TlogEvents") &&
        !ReadEntries(db.get(),
                     "SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents"
                     " WHERE CatID = ? ORDER BY Event",
                     category->id, &rows, &error)) {
      return Fail("cannot read the events: " + error);
    }
  } else if (TableExists(db.get(), "TlogCategories") &&
             !ReadEntries(db.get(),
                          "SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories"
                          " ORDER BY CatID",
                          std::nullopt, &rows, &error)) {
    return Fail("cannot read the categories: " + error);
  }
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const Entry& e : rows) out.push_back(ToJson(e, eventsOf.has_value()));
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::printf("%-8s %-8s %-8s %s\n", eventsOf ? "EVENT" : "CATID", "TEXTID", "ENABLED", "NAME");
  for (const Entry& e : rows) {
    std::printf("%-8lld %-8lld %-8s %s\n", static_cast<long long>(e.id),
                static_cast<long long>(e.textId), e.enabled ? "yes" : "no",
                Printable(e.name).c_str());
  }
  return 0;
}

struct AddOptions {
  std::string category;  // add-event only
  std::string name;
  int64_t id = 0;
  int64_t textId = 0;
};

std::optional<std::string> CheckName(const std::string& name) {
  if (name.empty()) return "a name must not be empty";
  const std::u16string units = kx::Utf8ToUtf16(name);
  // Bytes that are no UTF-8 would reach the server as U+FFFD, and two such
  // names would be one.
  if (kx::Utf16ToUtf8(units) != name) return "a name must be UTF-8 text";
  if (units.size() > kMaxNameUnits) return "a name has at most 255 characters";
  return std::nullopt;
}

std::optional<std::string> CheckNumbers(const AddOptions& opt) {
  for (auto [value, what] : {std::pair{opt.id, "--id"}, std::pair{opt.textId, "--text-id"}}) {
    if (value < kMinId || value > kMaxId) {
      return std::string(what) + " must lie between -2147483648 and 2147483647";
    }
  }
  return std::nullopt;
}

// A write transaction begun at once, so that what it reads stays true until
// it commits; rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(sqlite3* db) : db_(db) {
    begun_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~WriteTransaction() {
    if (begun_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool begun() const { return begun_; }
  bool Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    begun_ = false;
    return true;
  }

 private:
  sqlite3* db_;
  bool begun_ = false;
};

// Inserts one row; the statement's parameters are (id, [catId,] name,
// textId, enabled).
bool Insert(sqlite3* db, const char* sql, const std::vector<int64_t>& ids, const std::string& name,
            int64_t textId, bool enabled, std::string* error) {
  Stmt s = Prepare(db, sql, error);
  if (!s) return false;
  int i = 1;
  for (int64_t id : ids) sqlite3_bind_int64(s.get(), i++, id);
  sqlite3_bind_text(s.get(), i++, name.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(s.get(), i++, textId);
  sqlite3_bind_int64(s.get(), i++, enabled ? 1 : 0);
  if (sqlite3_step(s.get()) != SQLITE_DONE) {
    *error = sqlite3_errmsg(db);
    return false;
  }
  return true;
}

// The highest identifier in use, at least 1000.
int64_t MaxId(sqlite3* db, const char* sql, std::optional<int64_t> catId) {
  std::string error;
  Stmt s = Prepare(db, sql, &error);
  if (!s) return 1000;
  if (catId) sqlite3_bind_int64(s.get(), 1, *catId);
  if (sqlite3_step(s.get()) != SQLITE_ROW || sqlite3_column_type(s.get(), 0) == SQLITE_NULL) {
    return 1000;
  }
  return std::max<int64_t>(1000, sqlite3_column_int64(s.get(), 0));
}

int AddCategory(const AddOptions& opt) {
  if (auto bad = CheckName(opt.name)) return Fail(*bad);
  if (auto bad = CheckNumbers(opt)) return Fail(*bad);
  std::string error;
  Db db = OpenProjectDb(true, &error);
  if (!db) return Fail(error);
  WriteTransaction transaction(db.get());
  if (!transaction.begun()) {
    return Fail("cannot write the catalogue: " + std::string(sqlite3_errmsg(db.get())));
  }
  std::vector<Entry> rows;
  if (opt.id != 0) {
    ReadEntries(db.get(), "SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories"
                          " WHERE CatID = ?", opt.id, &rows, &error);
    if (!rows.empty()) {
      std::printf("category %lld exists: %s\n", static_cast<long long>(opt.id),
                  Printable(rows[0].name).c_str());
      return 0;
    }
  }
  Stmt byName = Prepare(db.get(), "SELECT CatID FROM TlogCategories WHERE Name = ?", &error);
  if (!byName) return Fail(error);
  sqlite3_bind_text(byName.get(), 1, opt.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(byName.get()) == SQLITE_ROW) {
    std::printf("category %lld exists: %s\n",
                static_cast<long long>(sqlite3_column_int64(byName.get(), 0)),
                Printable(opt.name).c_str());
    return 0;
  }
  byName.reset();
  int64_t id = opt.id;
  if (id == 0) {
    id = MaxId(db.get(), "SELECT MAX(CatID) FROM TlogCategories", std::nullopt) + 1;
    if (id > kMaxId) {
      return Fail("no category identifier is left above 2147483647; give one with --id");
    }
  }
  bool enabled = !(opt.id != 0 && opt.id < 1000);
  if (!Insert(db.get(), "INSERT INTO TlogCategories(CatID, Name, TextID, Enabled) VALUES(?,?,?,?)",
              {id}, opt.name, opt.textId, enabled, &error) ||
      !transaction.Commit()) {
    return Fail("cannot add the category: " + (error.empty() ? sqlite3_errmsg(db.get()) : error));
  }
  std::printf("category %lld added: %s%s\n", static_cast<long long>(id),
              Printable(opt.name).c_str(), enabled ? "" : " (disabled)");
  return 0;
}

int AddEvent(const AddOptions& opt) {
  if (auto bad = CheckName(opt.name)) return Fail(*bad);
  if (auto bad = CheckNumbers(opt)) return Fail(*bad);
  std::string error;
  Db db = OpenProjectDb(true, &error);
  if (!db) return Fail(error);
  WriteTransaction transaction(db.get());
  if (!transaction.begun()) {
    return Fail("cannot write the catalogue: " + std::string(sqlite3_errmsg(db.get())));
  }
  std::optional<Entry> category = FindCategory(db.get(), opt.category, &error);
  if (!category) return Fail(error.empty() ? "no category " + opt.category : error);
  std::vector<Entry> rows;
  if (opt.id != 0) {
    ReadEntries(db.get(),
                "SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents WHERE CatID = ?",
                category->id, &rows, &error);
    for (const Entry& e : rows) {
      if (e.id == opt.id) {
        std::printf("event %lld exists: %s\n", static_cast<long long>(e.id),
                    Printable(e.name).c_str());
        return 0;
      }
    }
  }
  Stmt byName =
      Prepare(db.get(), "SELECT Event FROM TlogEvents WHERE CatID = ? AND Name = ?", &error);
  if (!byName) return Fail(error);
  sqlite3_bind_int64(byName.get(), 1, category->id);
  sqlite3_bind_text(byName.get(), 2, opt.name.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(byName.get()) == SQLITE_ROW) {
    std::printf("event %lld exists: %s\n",
                static_cast<long long>(sqlite3_column_int64(byName.get(), 0)),
                Printable(opt.name).c_str());
    return 0;
  }
  byName.reset();
  int64_t id = opt.id;
  if (id == 0) {
    id = MaxId(db.get(), "SELECT MAX(Event) FROM TlogEvents WHERE CatID = ?", category->id) + 1;
    if (id > kMaxId) {
      return Fail("no event identifier is left above 2147483647 in category " +
                  std::to_string(category->id) + "; give one with --id");
    }
  }
  if (!Insert(db.get(),
              "INSERT INTO TlogEvents(Event, CatID, Name, TextID, Enabled) VALUES(?,?,?,?,?)",
              {id, category->id}, opt.name, opt.textId, true, &error) ||
      !transaction.Commit()) {
    return Fail("cannot add the event: " + (error.empty() ? sqlite3_errmsg(db.get()) : error));
  }
  std::printf("event %lld added to category %lld: %s\n", static_cast<long long>(id),
              static_cast<long long>(category->id), Printable(opt.name).c_str());
  return 0;
}

}  // namespace

void AddCatalogCommands(CLI::App& app, Runner* runner) {
  CLI::App* catalog =
      app.add_subcommand("catalog", "categories and events of the active project");
  catalog->require_subcommand(1);

  auto eventsOf = std::make_shared<std::string>();
  auto json = std::make_shared<bool>(false);
  CLI::App* list = catalog->add_subcommand("list", "the categories, or the events of one");
  CLI::Option* events =
      list->add_option("--events", *eventsOf, "list the events of this category (id or name)");
  list->add_flag("--json", *json, "print JSON instead of a table");
  list->callback([runner, eventsOf, json, events] {
    std::optional<std::string> of;
    if (events->count() > 0) of = *eventsOf;
    *runner = [of, json] { return List(of, *json); };
  });

  auto opt = std::make_shared<AddOptions>();
  CLI::App* addCategory = catalog->add_subcommand("add-category", "add a category");
  addCategory->add_option("NAME", opt->name, "the category's name")->required();
  addCategory->add_option("--id", opt->id, "identifier (default: the next above 1000)");
  addCategory->add_option("--text-id", opt->textId, "text identifier of the display text");
  addCategory->callback([runner, opt] { *runner = [opt] { return AddCategory(*opt); }; });

  CLI::App* addEvent = catalog->add_subcommand("add-event", "add an event to a category");
  addEvent->add_option("CAT", opt->category, "the category (id or name)")->required();
  addEvent->add_option("NAME", opt->name, "the event's name")->required();
  addEvent->add_option("--id", opt->id, "identifier (default: the next above 1000)");
  addEvent->add_option("--text-id", opt->textId, "text identifier of the display text");
  addEvent->callback([runner, opt] { *runner = [opt] { return AddEvent(*opt); }; });
}

}  // namespace kxlog
