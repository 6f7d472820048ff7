// Copying the catalogue into the current logbook's Categories and Events
// tables, in the identifier-based and the name-based layout. Names and texts
// are always bound parameters, so a quote or a percent sign in a name never
// changes a statement.
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "kx/bstr.h"
#include "runtime/named_lock.h"

namespace kxls {
namespace {

using kxdb::Connection;
using kxdb::Value;

// Builds a statement from a pattern in which {Name} stands for the quoted
// identifier Name.
std::u16string Sql(const Connection& db, std::u16string_view pattern) {
  // Copies the text between placeholders unchanged and replaces each {Name} with the dialect's
  // quoting of Name. Example: "SELECT {ID} FROM {Categories}" gets two quoted names and keeps the
  // rest. Each { in a pattern needs a closing } after it.
  std::u16string out;
  size_t i = 0;
  while (i < pattern.size()) {
    size_t open = pattern.find(u'{', i);
    if (open == std::u16string_view::npos) break;
    size_t close = pattern.find(u'}', open);
    out.append(pattern.substr(i, open - i));
    out += db.dialect().QuoteIdentifier(pattern.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  // Adds the tail after the last placeholder, or the whole pattern when it has none.
  out.append(pattern.substr(i));
  return out;
}

}  // namespace

// Sets writeFailed_, which CopyWanted checks while loading_ is true. With report, the message goes
// out here and the host is told it was reported.
void Catalogue::CopyFailed(const kx::Status& st, bool report) {
  if (report) {
    ReportCatalogueWriteFailure(host_.Settings(), st);
    host_.CopyFailureReported();
  }
  writeFailed_ = true;
}

// The two guards every copy starts with.
bool Catalogue::CopyWanted() const {
  // During loading, one failed copy stops the later ones. Without a current logbook path there is
  // nowhere to copy.
  if (loading_ && writeFailed_) return false;
  return !host_.Settings().CurrentPath.empty();
}

namespace {

// ---- identifier-based layout ----

kx::Status InsertCategoryById(Connection& db, const CategoryRecord& c) {
  // The catalogue's own identifiers go in unchanged, so the logbook rows carry the catalogue's
  // CatID and TextID.
  const Value params[] = {int64_t{c.Id}, c.Name, int64_t{c.NameId}};
  return db.Execute(Sql(db, u"INSERT INTO {Categories} ({CatID}, {Name}, {TextID}) "
                            u"VALUES (?, ?, ?)"),
                    params);
}

kx::Status InsertEventById(Connection& db, const CategoryRecord& c, const EventRecord& e) {
  const Value params[] = {int64_t{e.Id}, int64_t{c.Id}, e.Name, int64_t{e.NameId}};
  return db.Execute(Sql(db, u"INSERT INTO {Events} ({Event}, {CatID}, {Name}, {TextID}) "
                            u"VALUES (?, ?, ?, ?)"),
                    params);
}

// ---- name-based layout ----

std::u16string CutText(std::u16string_view text) {
  // Keeps at most kCatalogueTextWidth - 1 UTF-16 units; a shorter text is kept whole.
  return std::u16string(text.substr(0, kCatalogueTextWidth - 1));
}

}  // namespace

// The display text of a record in HistoryLCID; "@" and the text key when the
// text server cannot give it.
template <typename Record>
std::u16string Catalogue::DisplayText(const Record& r) const {
  // Without a text server, or when its answer is not S_OK, the "@" fallback below is used. A text
  // that is found is cut like every other.
  if (kx::ComPtr<IKXTextServer2> texts = host_.TextServer()) {
    kx::BStr text;
    if (texts->GetTextById(host_.Settings().HistoryLCID, r.NameId, 0, text.Put()) == S_OK) {
      return CutText(text.view());
    }
  }
  // A record with no TextName falls back to "@" alone.
  return CutText(u"@" + r.TextName.value_or(u""));
}

kx::Status Catalogue::InsertCategoryByName(Connection& db, const CategoryRecord& c) const {
  // The category's own identifier is not written in this layout: the store assigns ID, and that ID
  // is later read back into DbId.
  const Value params[] = {c.Name, CutText(c.TextName.value_or(u"")), DisplayText(c)};
  return db.Execute(
      Sql(db, u"INSERT INTO {Categories} ({Name}, {CatTextName}, {CatText}) VALUES (?, ?, ?)"),
      params);
}

kx::Status Catalogue::InsertEventByName(Connection& db, const CategoryRecord& c,
                                        const EventRecord& e) const {
  // The event points at its category by the logbook row's DbId. That means the category must
  // already be copied and read back.
  const Value params[] = {int64_t{c.DbId}, e.Name, CutText(e.TextName.value_or(u"")),
                          DisplayText(e)};
  return db.Execute(Sql(db, u"INSERT INTO {Events} ({CatID}, {Name}, {EventTextName}, "
                            u"{EventText}) VALUES (?, ?, ?, ?)"),
                    params);
}

namespace {

// A column that does not hold text reads as empty, so it matches no catalogue name.
const std::u16string& TextRef(const Value& v) {
  static const std::u16string kEmpty;
  auto* s = std::get_if<std::u16string>(&v);
  return s ? *s : kEmpty;
}

// The first row's ID of a query, or 0.
kx::Status FetchId(Connection& db, const std::u16string& sql, std::span<const Value> params,
                   int32_t* id) {
  std::vector<kxdb::Row> rows;
  kx::Status st = db.Query(sql, params, &rows);
  // An empty result leaves *id untouched. Callers start from DbId 0 and test it after the call.
  if (st.ok() && !rows.empty() && !rows[0].empty()) {
    *id = static_cast<int32_t>(kxdb::AsInt(rows[0][0]));
  }
  return st;
}

kx::Status FetchCategoryDbId(Connection& db, CategoryRecord& c) {
  const Value params[] = {c.Name};
  return FetchId(db, Sql(db, u"SELECT {ID} FROM {Categories} WHERE {Name} = ?"), params, &c.DbId);
}

kx::Status FetchEventDbId(Connection& db, const CategoryRecord& c, EventRecord& e) {
  const Value params[] = {int64_t{c.DbId}, e.Name};
  return FetchId(db, Sql(db, u"SELECT {ID} FROM {Events} WHERE {CatID} = ? AND {Name} = ?"),
                 params, &e.DbId);
}

}  // namespace

// The whole catalogue in the name-based layout: rows are written only into
// an empty Categories table, and the row identifiers are read back always.
void Catalogue::CopyAllByNames(Connection& db) {
  std::vector<kxdb::Row> rows;
  // Reads every existing category row; each row's ID and Name pair is what fills DbId.
  kx::Status st = db.Query(Sql(db, u"SELECT {ID}, {Name} FROM {Categories}"), {}, &rows);
  if (!st.ok()) return CopyFailed(st);
  const bool wasEmpty = rows.empty();
  // Inserts only into an empty table. Insert statuses are dropped, so a failed insert shows up
  // only as a row missing from the read-back.
  if (wasEmpty) {
    for (auto& [id, c] : categories_) {
      // Categories without an event list are not copied, as in SyncByIds.
      if (c.Events) InsertCategoryByName(db, c);
    }
    rows.clear();
    st = db.Query(Sql(db, u"SELECT {ID}, {Name} FROM {Categories}"), {}, &rows);
    if (!st.ok()) return CopyFailed(st);
  }
  // No rows even after the inserts means no category can get a DbId.
  if (rows.empty()) return CopyFailed(kx::Status::NotFound("the copied rows cannot be read back"));
  for (const kxdb::Row& row : rows) {
    if (row.size() < 2) continue;
    // Each row's Name is looked up with FindCatIdx; a row it finds nothing for is skipped.
    if (CategoryRecord* c = FindCatIdx(TextRef(row[1]))) {
      c->DbId = static_cast<int32_t>(kxdb::AsInt(row[0]));
    }
  }

  // Event rows need their categories' DbId, which the loop above has just set.
  if (st = kxdb::RequireTable(db, u"Events"); !st.ok()) return CopyFailed(st);
  if (wasEmpty) {
    for (auto& [id, c] : categories_) {
      if (!c.Events) continue;
      // Events are inserted only when the categories were. A non-empty Categories table is taken
      // to mean the events were copied before.
      for (auto& [eid, e] : *c.Events) InsertEventByName(db, c, e);
    }
  }
  rows.clear();
  // The read-back runs even when nothing was inserted, so events also get their DbId from an
  // earlier copy.
  st = db.Query(Sql(db, u"SELECT {ID}, {CatID}, {Name} FROM {Events}"), {}, &rows);
  if (!st.ok()) return CopyFailed(st);
  if (rows.empty()) return CopyFailed(kx::Status::NotFound("the copied rows cannot be read back"));
  for (const kxdb::Row& row : rows) {
    if (row.size() < 3) continue;
    // Events are matched by the logbook's category row id (their CatID column holds DbId) and by
    // name.
    EventRecord* e =
        FindEventIdx(static_cast<int32_t>(kxdb::AsInt(row[1])), TextRef(row[2]));
    if (e) e->DbId = static_cast<int32_t>(kxdb::AsInt(row[0]));
  }
}

void Catalogue::SyncByIds(const CategoryRecord* category, const EventRecord* event) {
  // Holding the logbook lock keeps this copy apart from other holders of the same lock.
  NamedLockGuard lock(LogbookLock(), "SyncCatalogueByIds");
  if (!CopyWanted()) return;
  std::unique_ptr<Connection> db;
  // The logbook is never created here: a missing store counts as a failed copy.
  kx::Status st = kxdb::OpenStore(LogbookStoreParams(host_.Settings()), /*create=*/false, &db);
  if (!st.ok()) return CopyFailed(st);

  // With both given, only the event row is written; the category row is taken to exist already.
  if (category && event) {
    if (st = kxdb::RequireTable(*db, u"Events"); !st.ok()) return CopyFailed(st);
    // The status is dropped because a duplicate key is expected when the row was copied before.
    InsertEventById(*db, *category, *event);  // a row that exists already is fine
    return;
  }
  if (category) {
    if (st = kxdb::RequireTable(*db, u"Categories"); !st.ok()) return CopyFailed(st);
    InsertCategoryById(*db, *category);
    return;
  }
  // The whole catalogue, only into a logbook that has none yet. Categories
  // that never had an event are left out.
  std::vector<kxdb::Row> rows;
  // One row is enough to show the table is not empty; a logbook that already has categories is
  // left untouched.
  st = db->Query(Sql(*db, u"SELECT 1 FROM {Categories} LIMIT 1"), {}, &rows);
  if (!st.ok()) return CopyFailed(st);
  if (!rows.empty()) return;
  if (st = kxdb::RequireTable(*db, u"Events"); !st.ok()) return CopyFailed(st);
  for (const auto& [id, c] : categories_) {
    if (!c.Events) continue;
    // A category that fails to insert has its events skipped, so no event points at a missing
    // category row.
    if (!InsertCategoryById(*db, c).ok()) continue;
    for (const auto& [eid, e] : *c.Events) InsertEventById(*db, c, e);
  }
}

void Catalogue::SyncByNames(bool quiet, CategoryRecord* category, EventRecord* event) {
  NamedLockGuard lock(LogbookLock(), "SyncCatalogueByNames");
  if (!CopyWanted()) return;
  // With no record given, a copy is needed only while some category lacks a DbId. Once every
  // category has one, nothing is opened.
  if (!category && !event) {
    bool allKnown = true;
    for (const auto& [id, c] : categories_) allKnown = allKnown && c.DbId != 0;
    if (allKnown) return;
  }
  std::unique_ptr<Connection> db;
  kx::Status st = kxdb::OpenStore(LogbookStoreParams(host_.Settings()), /*create=*/false, &db);
  // An open failure is reported unless quiet, but a whole-catalogue copy (no category) always
  // reports.
  if (!st.ok()) return CopyFailed(st, !quiet || !category);
  if (!category) return CopyAllByNames(*db);

  // Looks up an existing row by name before inserting, so a category copied earlier is not
  // inserted again.
  if (category->DbId == 0) {
    FetchCategoryDbId(*db, *category);
    if (category->DbId == 0) {
      if (st = InsertCategoryByName(*db, *category); !st.ok()) {
        return CopyFailed(st, !quiet);
      }
      // After a good insert the row is read back for its ID. If that read fails, the failure is
      // recorded but not reported.
      if (!FetchCategoryDbId(*db, *category).ok()) return CopyFailed(st, false);
    }
  }
  // An event is copied only when its category has a row, because its CatID column holds the
  // category's DbId.
  if (!event || event->DbId != 0 || category->DbId == 0) return;
  FetchEventDbId(*db, *category, *event);
  if (event->DbId != 0) return;
  // Same order as for the category: lookup, then insert, then read back.
  if (st = InsertEventByName(*db, *category, *event); !st.ok()) {
    return CopyFailed(st, !quiet);
  }
  if (!FetchEventDbId(*db, *category, *event).ok()) CopyFailed(st, false);
}

}  // namespace kxls
