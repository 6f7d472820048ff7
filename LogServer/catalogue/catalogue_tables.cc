// The catalogue's tables in the project database. Names and numbers are
// always bound; the table and column names are the layout's own.
#include "catalogue/catalogue_tables.h"

#include <cstdlib>

#include "catalogue/catalogue_rules.h"
#include "kx/utf.h"

namespace kxls {
namespace {

using kxdb::Connection;
using kxdb::Value;

// The layout created where the tables are missing. A project's tables may
// be of another layout with these columns: they read the same.
constexpr std::u16string_view kCreateTables =
    u"CREATE TABLE IF NOT EXISTS TlogCategories(CatID INTEGER PRIMARY KEY, Name TEXT NOT NULL,"
    u" TextID INTEGER NOT NULL DEFAULT 0, Enabled INTEGER NOT NULL DEFAULT 1);"
    u"CREATE TABLE IF NOT EXISTS TlogEvents(Event INTEGER NOT NULL, CatID INTEGER NOT NULL,"
    u" Name TEXT NOT NULL, TextID INTEGER NOT NULL DEFAULT 0, Enabled INTEGER NOT NULL DEFAULT 1,"
    u" PRIMARY KEY(CatID, Event));";

// The table names RequireTable checks; the SQL statements spell them out themselves.
constexpr std::u16string_view kCategories = u"TlogCategories";
constexpr std::u16string_view kEvents = u"TlogEvents";

// A number of a row as 64 bits, and whether it fits 32. The width is
// judged on the value as stored: a REAL just above the top does not fit,
// though its whole part would. NULL is 0; a text counts as far as it is a
// decimal number, held at the ends of 64 bits.
bool ReadNumber(const Value& v, int64_t* out) {
  // An integer is stored whole in *out either way; the return value only says whether it fits 32
  // bits.
  if (const auto* i = std::get_if<int64_t>(&v)) {
    *out = *i;
    return IsCatalogueNumber(*i);
  }
  if (const auto* d = std::get_if<double>(&v)) {
    // A NaN fails every comparison, so it goes to INT64_MIN along with values below the range. The
    // cast is made only inside int64_t's range, where it is defined.
    if (!(*d >= -0x1p63)) {
      *out = INT64_MIN;  // NaN too
    } else if (*d >= 0x1p63) {
      *out = INT64_MAX;
    } else {
      *out = static_cast<int64_t>(*d);
    }
    // The fit is judged on the double itself. Example: 2147483647.5 does not fit, although it
    // casts to 2147483647.
    return *d >= INT32_MIN && *d <= INT32_MAX;
  }
  // A boolean reads as 0 or 1 and always fits.
  if (const auto* b = std::get_if<bool>(&v)) {
    *out = *b ? 1 : 0;
    return true;
  }
  // strtoll skips leading spaces, takes an optional sign and digits, and stops at the first other
  // character. Example: "12abc" reads as 12 and "abc" as 0.
  if (const auto* s = std::get_if<std::u16string>(&v)) {
    *out = std::strtoll(kx::Utf16ToUtf8(*s).c_str(), nullptr, 10);
    return IsCatalogueNumber(*out);
  }
  *out = 0;
  // Any other kind of value reads as 0, which fits.
  return true;
}

bool EnabledOf(const Value& v) {
  // A NULL Enabled counts as enabled, whereas an unreadable kind (the final return) counts as
  // disabled.
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  // Text counts by its leading number, so "0" and "abc" both disable and "1x" enables.
  if (const auto* s = std::get_if<std::u16string>(&v)) {
    return std::strtoll(kx::Utf16ToUtf8(*s).c_str(), nullptr, 10) != 0;
  }
  return false;
}

// Rows of both tables are read as (id, catId, name, textId, enabled).
CatalogueRow RowOf(const kxdb::Row& r) {
  // Expects five columns in this order. Every SELECT here names them so, with category queries
  // repeating CatID for both id and catId.
  CatalogueRow row;
  bool fits = ReadNumber(r[0], &row.id);
  // ReadNumber runs before the && test, so every column is read even after one has failed to fit.
  fits = ReadNumber(r[1], &row.catId) && fits;
  row.name = std::u16string(kxdb::AsText(r[2]));
  fits = ReadNumber(r[3], &row.textId) && fits;
  // Enabled plays no part in fits32.
  row.enabled = EnabledOf(r[4]);
  row.fits32 = fits;
  return row;
}

kx::Status ReadRows(Connection& db, std::u16string_view table, std::u16string_view sql,
                    std::span<const Value> params, std::vector<CatalogueRow>* rows) {
  // Cleared first, so a failure never leaves rows from an earlier call. A missing table is an
  // error, not an empty result.
  rows->clear();
  kx::Status st = kxdb::RequireTable(db, table);
  if (!st.ok()) return st;
  std::vector<kxdb::Row> raw;
  if (st = db.Query(sql, params, &raw); !st.ok()) return st;
  rows->reserve(raw.size());
  for (const kxdb::Row& r : raw) rows->push_back(RowOf(r));
  return kx::Status::OK();
}

kx::Status FindRow(Connection& db, std::u16string_view table, std::u16string_view sql,
                   std::span<const Value> params, std::optional<CatalogueRow>* found) {
  found->reset();
  std::vector<CatalogueRow> rows;
  kx::Status st = ReadRows(db, table, sql, params, &rows);
  // Only the first row is kept; the by-name queries order and limit, so this is the lowest
  // identifier of that name.
  if (st.ok() && !rows.empty()) *found = std::move(rows.front());
  return st;
}

// The highest identifier a query gives; 0 when there is none.
kx::Status HighestId(Connection& db, std::u16string_view sql, std::span<const Value> params,
                     int64_t* highest) {
  std::vector<kxdb::Row> rows;
  kx::Status st = db.Query(sql, params, &rows);
  if (!st.ok()) return st;
  *highest = 0;
  // MAX over no rows gives one NULL row, read as 0. The 64-bit value goes on unchanged, so
  // NextAssignedId refuses anything at or above INT32_MAX. On a query failure *highest is
  // untouched.
  if (!rows.empty() && !rows[0].empty()) ReadNumber(rows[0][0], highest);
  return kx::Status::OK();
}

kx::Status FindEventRowById(Connection& db, int64_t catId, int64_t event,
                            std::optional<CatalogueRow>* found) {
  const Value params[] = {catId, event};
  return FindRow(db, kEvents,
                 u"SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents"
                 u" WHERE CatID = ? AND Event = ?",
                 params, found);
}

kx::Status FindEventRowByName(Connection& db, int64_t catId, std::u16string_view name,
                              std::optional<CatalogueRow>* found) {
  const Value params[] = {catId, std::u16string(name)};
  return FindRow(db, kEvents,
                 u"SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents"
                 u" WHERE CatID = ? AND Name = ? ORDER BY Event LIMIT 1",
                 params, found);
}

kx::Status SetOutcome(CatalogueAddition::Outcome outcome, CatalogueRow row,
                      CatalogueAddition* result) {
  result->outcome = outcome;
  result->row = std::move(row);
  return kx::Status::OK();
}

}  // namespace

kx::Status OpenProjectStore(std::u16string_view path, bool readOnly,
                            std::unique_ptr<Connection>* out) {
  out->reset();
  // An empty path and a server-store name are both refused before any open is tried.
  if (path.empty() || path.starts_with(kxdb::kServerStorePrefix)) {
    return kx::Status::IoError("the project database is not an embedded store");
  }
  kxdb::StoreParams params;
  params.databaseName = std::u16string(path);
  params.readOnly = readOnly;
  // The runtime owns the file: a write must not switch it to WAL for good,
  // nor sync it less than the runtime does (SQLite's own full sync).
  params.keepJournalMode = true;
  // Full flushing is forced regardless of the logbook settings.
  params.flushFileBuffers = true;
  return kxdb::OpenStore(params, /*create=*/false, out);
}

// Runs both CREATE statements in one Execute. Because of IF NOT EXISTS it can run again, and
// existing tables are left as they are, whatever their layout.
kx::Status CreateCatalogueTables(Connection& db) { return db.Execute(kCreateTables); }

kx::Status ReadCategoryRows(Connection& db, std::vector<CatalogueRow>* rows) {
  // CatID is selected twice so category rows fill id and catId alike in the shared five-column
  // shape.
  return ReadRows(db, kCategories,
                  u"SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories", {}, rows);
}

kx::Status ReadEventRows(Connection& db, std::vector<CatalogueRow>* rows) {
  return ReadRows(db, kEvents, u"SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents", {},
                  rows);
}

// The rows come in Event order, unlike ReadEventRows, which keeps the store's order.
kx::Status ReadCategoryEvents(Connection& db, int64_t catId, std::vector<CatalogueRow>* rows) {
  const Value params[] = {catId};
  return ReadRows(db, kEvents,
                  u"SELECT Event, CatID, Name, TextID, Enabled FROM TlogEvents"
                  u" WHERE CatID = ? ORDER BY Event",
                  params, rows);
}

kx::Status FindCategoryRowById(Connection& db, int64_t catId, std::optional<CatalogueRow>* found) {
  const Value params[] = {catId};
  return FindRow(db, kCategories,
                 u"SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories WHERE CatID = ?",
                 params, found);
}

kx::Status FindCategoryRowByName(Connection& db, std::u16string_view name,
                                 std::optional<CatalogueRow>* found) {
  const Value params[] = {std::u16string(name)};
  return FindRow(db, kCategories,
                 u"SELECT CatID, CatID, Name, TextID, Enabled FROM TlogCategories"
                 u" WHERE Name = ? ORDER BY CatID LIMIT 1",
                 params, found);
}

kx::Status WriteCategoryEnabled(Connection& db, int32_t catId, bool enabled) {
  // The flag is written as 1 or 0, whatever nonzero value the column held before.
  const Value params[] = {int64_t{enabled ? 1 : 0}, int64_t{catId}};
  return db.Execute(u"UPDATE TlogCategories SET Enabled = ? WHERE CatID = ?", params);
}

kx::Status WriteEventEnabled(Connection& db, int32_t catId, int32_t event, bool enabled) {
  const Value params[] = {int64_t{enabled ? 1 : 0}, int64_t{catId}, int64_t{event}};
  return db.Execute(u"UPDATE TlogEvents SET Enabled = ? WHERE CatID = ? AND Event = ?", params);
}

CatalogueWrite::~CatalogueWrite() {
  // A transaction left open, by an early return or a failed Commit, is rolled back here; the
  // ROLLBACK status is not checked.
  if (begun_) db_.Execute(u"ROLLBACK");
}

// The project database is always an embedded store, whose IMMEDIATE
// transaction holds the write lock from its start.
kx::Status CatalogueWrite::Begin() {
  if (begun_) return kx::Status::FailedPrecondition("a catalogue write is open already");
  // begun_ follows the result, so after a failed BEGIN, Begin can be called again.
  kx::Status st = db_.Execute(u"BEGIN IMMEDIATE");
  begun_ = st.ok();
  return st;
}

kx::Status CatalogueWrite::Commit() {
  if (!begun_) return kx::Status::FailedPrecondition("no catalogue write is open");
  kx::Status st = db_.Execute(u"COMMIT");
  // After a failed COMMIT begun_ stays true, so the destructor rolls back.
  if (st.ok()) begun_ = false;
  return st;
}

kx::Status CatalogueWrite::AddCategory(const NewCatalogueRow& add, CatalogueAddition* result) {
  if (!begun_) return kx::Status::FailedPrecondition("no catalogue write is open");
  // The name is checked before any read, so an unstorable name never reaches the database.
  if (!IsStorableName(add.name)) return kx::Status::InvalidArgument("not a storable name");
  std::optional<CatalogueRow> found;
  kx::Status st;
  // A wanted identifier that exists wins over the name.
  if (add.id != 0) {
    // A wanted id that exists returns kIdExists even when the name differs; the name lookup never
    // runs.
    if (st = FindCategoryRowById(db_, add.id, &found); !st.ok()) return st;
    if (found) return SetOutcome(CatalogueAddition::kIdExists, std::move(*found), result);
  }
  if (st = FindCategoryRowByName(db_, add.name, &found); !st.ok()) return st;
  if (found) return SetOutcome(CatalogueAddition::kNameExists, std::move(*found), result);
  // An add.id of 0 asks for an assigned identifier. Example: a highest CatID of 1500 gives 1501,
  // and an empty table gives 1001.
  int32_t id = add.id;
  if (id == 0) {
    int64_t highest;
    if (st = HighestId(db_, u"SELECT MAX(CatID) FROM TlogCategories", {}, &highest); !st.ok()) {
      return st;
    }
    // The returned row is left empty, since nothing was added.
    if (!NextAssignedId(highest, &id)) return SetOutcome(CatalogueAddition::kNoIdLeft, {}, result);
  }
  // Decided on the wanted id, not the assigned one. A wanted 5 starts disabled; an assigned 1001
  // or a wanted 2000 does not.
  const bool enabled = !CategoryStartsDisabled(add.id);
  const Value params[] = {int64_t{id}, add.name, int64_t{add.textId}, int64_t{enabled ? 1 : 0}};
  st = db_.Execute(u"INSERT INTO TlogCategories(CatID, Name, TextID, Enabled) VALUES(?, ?, ?, ?)",
                   params);
  if (!st.ok()) return st;
  // The returned row is built from the inputs, not read back. fits32 is true because id and textId
  // are both 32-bit.
  return SetOutcome(CatalogueAddition::kAdded,
                    CatalogueRow{id, id, add.name, add.textId, enabled, true}, result);
}

kx::Status CatalogueWrite::AddEvent(int64_t catId, const NewCatalogueRow& add,
                                    CatalogueAddition* result) {
  if (!begun_) return kx::Status::FailedPrecondition("no catalogue write is open");
  if (!IsStorableName(add.name)) return kx::Status::InvalidArgument("not a storable name");
  std::optional<CatalogueRow> found;
  // The category row is fetched only to test that it exists; found is then reused for the event
  // lookups.
  kx::Status st = FindCategoryRowById(db_, catId, &found);
  if (!st.ok()) return st;
  if (!found) return SetOutcome(CatalogueAddition::kNoCategory, {}, result);
  if (add.id != 0) {
    if (st = FindEventRowById(db_, catId, add.id, &found); !st.ok()) return st;
    if (found) return SetOutcome(CatalogueAddition::kIdExists, std::move(*found), result);
  }
  if (st = FindEventRowByName(db_, catId, add.name, &found); !st.ok()) return st;
  if (found) return SetOutcome(CatalogueAddition::kNameExists, std::move(*found), result);
  int32_t id = add.id;
  if (id == 0) {
    const Value params[] = {catId};
    int64_t highest;
    // Event identifiers are assigned per category, so two categories can each have event 1001.
    st = HighestId(db_, u"SELECT MAX(Event) FROM TlogEvents WHERE CatID = ?", params, &highest);
    if (!st.ok()) return st;
    if (!NextAssignedId(highest, &id)) return SetOutcome(CatalogueAddition::kNoIdLeft, {}, result);
  }
  // Events are always inserted enabled, whatever identifier they were given.
  const Value params[] = {int64_t{id}, catId, add.name, int64_t{add.textId}, int64_t{1}};
  st = db_.Execute(
      u"INSERT INTO TlogEvents(Event, CatID, Name, TextID, Enabled) VALUES(?, ?, ?, ?, ?)", params);
  if (!st.ok()) return st;
  // fits32 depends only on catId, the one 64-bit input.
  return SetOutcome(CatalogueAddition::kAdded,
                    CatalogueRow{id, catId, add.name, add.textId, true, IsCatalogueNumber(catId)},
                    result);
}

}  // namespace kxls
