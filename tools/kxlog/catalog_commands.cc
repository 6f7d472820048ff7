// kxlog catalog list|add-category|add-event: the categories and events of
// the active project (the tables TlogCategories and TlogEvents of its
// database), which the log server loads at start-up.
//
// The tables, their rows and the rules by which a row is added are the
// catalogue's own (LogServer/catalogue/catalogue_tables.h), which the server
// loads through: an existing identifier or name adds nothing, identifiers
// assigned count from 1001, a category wanted below 1000 starts disabled,
// identifiers and text identifiers are 32-bit numbers, and each add checks
// and inserts in one write transaction, so two adders of one name cannot
// both add it. The add commands create the two tables when they are
// missing. Names are printed with their control characters escaped.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "catalogue/catalogue_rules.h"
#include "catalogue/catalogue_tables.h"
#include "commands.h"
#include "kx/registry.h"
#include "kx/utf.h"
#include "project_lookup.h"
#include "store/store.h"

namespace kxlog {
namespace {

using kxls::CatalogueAddition;
using kxls::CatalogueRow;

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

// What the store said of a failure (its last record), else the failure's own words.
std::string StoreMessage(const kx::Status& failure) {
  const std::vector<kx::ErrorRecord>& records = failure.records();
  return records.empty() ? failure.message() : records.back().description;
}

// The active project's database; writing creates the tables when missing.
// A missing database file is never created.
std::unique_ptr<kxdb::Connection> OpenProjectDb(bool writing, std::string* error) {
  kxrt::ProjectLocation project;
  kx::Status s = kxrt::FindActiveProject(kx::reg::Registry(), &project);
  if (!s.ok()) {
    *error = s.message() + "; run 'kxlog init' first";
    return nullptr;
  }
  std::unique_ptr<kxdb::Connection> db;
  if (kx::Status opened =
          kxls::OpenProjectStore(kx::Utf8ToUtf16(project.databasePath), !writing, &db);
      !opened.ok()) {
    // The store's message may end in the path, which this one names first.
    std::string why = StoreMessage(opened);
    const std::string path = ": " + project.databasePath;
    if (why.ends_with(path)) why.resize(why.size() - path.size());
    *error = "cannot open " + project.databasePath + ": " + why + "; run 'kxlog init' first";
    return nullptr;
  }
  if (writing) {
    if (kx::Status made = kxls::CreateCatalogueTables(*db); !made.ok()) {
      *error = "cannot create the catalogue tables: " + StoreMessage(made);
      return nullptr;
    }
  }
  return db;
}

// A category given as its identifier or its name (exact, as the server
// compares names). An identifier is taken first. None without the table;
// none with *error set when the store failed.
std::optional<CatalogueRow> FindCategory(kxdb::Connection& db, const std::string& what,
                                         std::string* error) {
  std::optional<CatalogueRow> found;
  kx::Status st;
  char* end = nullptr;
  long long id = std::strtoll(what.c_str(), &end, 10);
  if (!what.empty() && *end == '\0') st = kxls::FindCategoryRowById(db, id, &found);
  if (st.ok() && !found) st = kxls::FindCategoryRowByName(db, kx::Utf8ToUtf16(what), &found);
  if (!st.ok() && !st.IsNoSuchTable()) *error = StoreMessage(st);
  return found;
}

nlohmann::json ToJson(const CatalogueRow& e, bool isEvent) {
  nlohmann::json j;
  if (isEvent) {
    j["event"] = e.id;
    j["catId"] = e.catId;
  } else {
    j["catId"] = e.id;
  }
  j["name"] = kx::Utf16ToUtf8(e.name);
  j["textId"] = e.textId;
  j["enabled"] = e.enabled;
  return j;
}

int List(const std::optional<std::string>& eventsOf, bool json) {
  std::string error;
  std::unique_ptr<kxdb::Connection> db = OpenProjectDb(false, &error);
  if (!db) return Fail(error);
  std::vector<CatalogueRow> rows;
  // A missing table lists nothing.
  if (eventsOf) {
    std::optional<CatalogueRow> category = FindCategory(*db, *eventsOf, &error);
    if (!category) return Fail(error.empty() ? "no category " + *eventsOf : error);
    const kx::Status read = kxls::ReadCategoryEvents(*db, category->id, &rows);
    if (!read.ok() && !read.IsNoSuchTable()) {
      return Fail("cannot read the events: " + StoreMessage(read));
    }
  } else {
    const kx::Status read = kxls::ReadCategoryRows(*db, &rows);
    if (!read.ok() && !read.IsNoSuchTable()) {
      return Fail("cannot read the categories: " + StoreMessage(read));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const CatalogueRow& a, const CatalogueRow& b) { return a.id < b.id; });
  }
  if (json) {
    nlohmann::json out = nlohmann::json::array();
    for (const CatalogueRow& e : rows) out.push_back(ToJson(e, eventsOf.has_value()));
    std::cout << out.dump(2) << "\n";
    return 0;
  }
  std::printf("%-8s %-8s %-8s %s\n", eventsOf ? "EVENT" : "CATID", "TEXTID", "ENABLED", "NAME");
  for (const CatalogueRow& e : rows) {
    std::printf("%-8lld %-8lld %-8s %s\n", static_cast<long long>(e.id),
                static_cast<long long>(e.textId), e.enabled ? "yes" : "no",
                Printable(kx::Utf16ToUtf8(e.name)).c_str());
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
    if (!kxls::IsCatalogueNumber(value)) {
      return std::string(what) + " must lie between -2147483648 and 2147483647";
    }
  }
  return std::nullopt;
}

// The row to add. REQUIRES: CheckName and CheckNumbers passed.
kxls::NewCatalogueRow NewRow(const AddOptions& opt) {
  return {kx::Utf8ToUtf16(opt.name), static_cast<int32_t>(opt.id),
          static_cast<int32_t>(opt.textId)};
}

int AddCategory(const AddOptions& opt) {
  if (auto bad = CheckName(opt.name)) return Fail(*bad);
  if (auto bad = CheckNumbers(opt)) return Fail(*bad);
  std::string error;
  std::unique_ptr<kxdb::Connection> db = OpenProjectDb(true, &error);
  if (!db) return Fail(error);
  kxls::CatalogueWrite write(*db);
  if (kx::Status begun = write.Begin(); !begun.ok()) {
    return Fail("cannot write the catalogue: " + StoreMessage(begun));
  }
  CatalogueAddition result;
  kx::Status added = write.AddCategory(NewRow(opt), &result);
  if (added.ok() && result.outcome == CatalogueAddition::kAdded) added = write.Commit();
  if (!added.ok()) {
    return Fail("cannot add the category: " + StoreMessage(added));
  }
  const long long id = result.row.id;
  if (result.outcome == CatalogueAddition::kIdExists) {
    std::printf("category %lld exists: %s\n", id,
                Printable(kx::Utf16ToUtf8(result.row.name)).c_str());
    return 0;
  }
  if (result.outcome == CatalogueAddition::kNameExists) {
    std::printf("category %lld exists: %s\n", id, Printable(opt.name).c_str());
    return 0;
  }
  if (result.outcome == CatalogueAddition::kNoIdLeft) {
    return Fail("no category identifier is left above 2147483647; give one with --id");
  }
  std::printf("category %lld added: %s%s\n", id, Printable(opt.name).c_str(),
              result.row.enabled ? "" : " (disabled)");
  return 0;
}

int AddEvent(const AddOptions& opt) {
  if (auto bad = CheckName(opt.name)) return Fail(*bad);
  if (auto bad = CheckNumbers(opt)) return Fail(*bad);
  std::string error;
  std::unique_ptr<kxdb::Connection> db = OpenProjectDb(true, &error);
  if (!db) return Fail(error);
  kxls::CatalogueWrite write(*db);
  if (kx::Status begun = write.Begin(); !begun.ok()) {
    return Fail("cannot write the catalogue: " + StoreMessage(begun));
  }
  // Looked up in the write, so that the category is still there at the insert.
  std::optional<CatalogueRow> category = FindCategory(*db, opt.category, &error);
  if (!category) return Fail(error.empty() ? "no category " + opt.category : error);
  CatalogueAddition result;
  kx::Status added = write.AddEvent(category->id, NewRow(opt), &result);
  if (added.ok() && result.outcome == CatalogueAddition::kAdded) added = write.Commit();
  if (!added.ok()) {
    return Fail("cannot add the event: " + StoreMessage(added));
  }
  const long long id = result.row.id;
  if (result.outcome == CatalogueAddition::kIdExists) {
    std::printf("event %lld exists: %s\n", id, Printable(kx::Utf16ToUtf8(result.row.name)).c_str());
    return 0;
  }
  if (result.outcome == CatalogueAddition::kNameExists) {
    std::printf("event %lld exists: %s\n", id, Printable(opt.name).c_str());
    return 0;
  }
  if (result.outcome == CatalogueAddition::kNoCategory) return Fail("no category " + opt.category);
  if (result.outcome == CatalogueAddition::kNoIdLeft) {
    return Fail("no event identifier is left above 2147483647 in category " +
                std::to_string(category->id) + "; give one with --id");
  }
  std::printf("event %lld added to category %lld: %s\n", id,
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
