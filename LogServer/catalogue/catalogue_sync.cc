// Copying the catalogue into the current logbook's Categories and Events
// tables, in the identifier-based and the name-based layout. Names and texts
// are always bound parameters, so a quote or a percent sign in a name never
// changes a statement.
#include <vector>

#include "catalogue/catalogue.h"
#include "catalogue/catalogue_store.h"
#include "frame/server_object.h"
#include "kx/bstr.h"
#include "runtime/named_lock.h"

namespace kxls {
namespace {

using kxdb::Connection;
using kxdb::Value;

// Builds a statement from a pattern in which {Name} stands for the quoted
// identifier Name.
std::u16string Sql(const Connection& db, std::u16string_view pattern) {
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
  out.append(pattern.substr(i));
  return out;
}

// "Opening" a table: it exists.
HRESULT OpenTable(Connection& db, std::u16string_view table) {
  bool exists = false;
  HRESULT hr = db.TableExists(table, &exists);
  if (FAILED(hr)) return hr;
  return exists ? S_OK : kxdb::kNoSuchTable;
}

void CopyFailed(CKXEInterface& server, HRESULT hr, bool report = true) {
  if (report) {
    ReportCatalogueWriteFailure(server, hr);
    server.logbookErrorState = 1;
  }
  server.catalogue->writeFailed = true;
}

// The two guards every copy starts with.
bool CopyWanted(const CKXEInterface& server) {
  const Catalogue& cat = *server.catalogue;
  if (cat.loading && cat.writeFailed) return false;
  return !server.settings.CurrentPath.empty();
}

// ---- identifier-based layout ----

HRESULT InsertCategoryById(Connection& db, const CategoryRecord& c) {
  const Value params[] = {int64_t{c.Id}, c.Name, int64_t{c.NameId}};
  return db.Execute(Sql(db, u"INSERT INTO {Categories} ({CatID}, {Name}, {TextID}) "
                            u"VALUES (?, ?, ?)"),
                    params);
}

HRESULT InsertEventById(Connection& db, const CategoryRecord& c, const EventRecord& e) {
  const Value params[] = {int64_t{e.Id}, int64_t{c.Id}, e.Name, int64_t{e.NameId}};
  return db.Execute(Sql(db, u"INSERT INTO {Events} ({Event}, {CatID}, {Name}, {TextID}) "
                            u"VALUES (?, ?, ?, ?)"),
                    params);
}

// ---- name-based layout ----

std::u16string CutText(std::u16string_view text) {
  return std::u16string(text.substr(0, kCatalogueTextWidth - 1));
}

// The display text of a record in HistoryLCID; "@" and the text key when the
// text server cannot give it.
template <typename Record>
std::u16string DisplayText(CKXEInterface& server, const Record& r) {
  if (kx::ComPtr<IKXTextServer2> texts = server.textServer()) {
    kx::BStr text;
    if (texts->GetTextById(server.settings.HistoryLCID, r.NameId, 0, text.Put()) == S_OK) {
      return CutText(text.view());
    }
  }
  return CutText(u"@" + r.TextName.value_or(u""));
}

HRESULT InsertCategoryByName(CKXEInterface& server, Connection& db, const CategoryRecord& c) {
  const Value params[] = {c.Name, CutText(c.TextName.value_or(u"")), DisplayText(server, c)};
  return db.Execute(
      Sql(db, u"INSERT INTO {Categories} ({Name}, {CatTextName}, {CatText}) VALUES (?, ?, ?)"),
      params);
}

HRESULT InsertEventByName(CKXEInterface& server, Connection& db, const CategoryRecord& c,
                          const EventRecord& e) {
  const Value params[] = {int64_t{c.DbId}, e.Name, CutText(e.TextName.value_or(u"")),
                          DisplayText(server, e)};
  return db.Execute(Sql(db, u"INSERT INTO {Events} ({CatID}, {Name}, {EventTextName}, "
                            u"{EventText}) VALUES (?, ?, ?, ?)"),
                    params);
}

const std::u16string& TextRef(const Value& v) {
  static const std::u16string kEmpty;
  auto* s = std::get_if<std::u16string>(&v);
  return s ? *s : kEmpty;
}

// The first row's ID of a query, or 0.
HRESULT FetchId(Connection& db, const std::u16string& sql, std::span<const Value> params,
                int32_t* id) {
  std::vector<kxdb::Row> rows;
  HRESULT hr = db.Query(sql, params, &rows);
  if (SUCCEEDED(hr) && !rows.empty() && !rows[0].empty()) {
    *id = static_cast<int32_t>(kxdb::AsInt(rows[0][0]));
  }
  return hr;
}

HRESULT FetchCategoryDbId(Connection& db, CategoryRecord& c) {
  const Value params[] = {c.Name};
  return FetchId(db, Sql(db, u"SELECT {ID} FROM {Categories} WHERE {Name} = ?"), params, &c.DbId);
}

HRESULT FetchEventDbId(Connection& db, const CategoryRecord& c, EventRecord& e) {
  const Value params[] = {int64_t{c.DbId}, e.Name};
  return FetchId(db, Sql(db, u"SELECT {ID} FROM {Events} WHERE {CatID} = ? AND {Name} = ?"),
                 params, &e.DbId);
}

// The whole catalogue in the name-based layout: rows are written only into
// an empty Categories table, and the row identifiers are read back always.
void CopyAllByNames(CKXEInterface& server, Connection& db) {
  Catalogue& cat = *server.catalogue;
  std::vector<kxdb::Row> rows;
  HRESULT hr = db.Query(Sql(db, u"SELECT {ID}, {Name} FROM {Categories}"), {}, &rows);
  if (FAILED(hr)) return CopyFailed(server, hr);
  const bool wasEmpty = rows.empty();
  if (wasEmpty) {
    for (auto& [id, c] : cat.categories) {
      if (c.Events) InsertCategoryByName(server, db, c);
    }
    rows.clear();
    hr = db.Query(Sql(db, u"SELECT {ID}, {Name} FROM {Categories}"), {}, &rows);
    if (FAILED(hr)) return CopyFailed(server, hr);
  }
  if (rows.empty()) return CopyFailed(server, kxdb::kEndOfRowset);
  for (const kxdb::Row& row : rows) {
    if (row.size() < 2) continue;
    if (CategoryRecord* c = FindCatIdx(server, TextRef(row[1]))) {
      c->DbId = static_cast<int32_t>(kxdb::AsInt(row[0]));
    }
  }

  if (FAILED(hr = OpenTable(db, u"Events"))) return CopyFailed(server, hr);
  if (wasEmpty) {
    for (auto& [id, c] : cat.categories) {
      if (!c.Events) continue;
      for (auto& [eid, e] : *c.Events) InsertEventByName(server, db, c, e);
    }
  }
  rows.clear();
  hr = db.Query(Sql(db, u"SELECT {ID}, {CatID}, {Name} FROM {Events}"), {}, &rows);
  if (FAILED(hr)) return CopyFailed(server, hr);
  if (rows.empty()) return CopyFailed(server, kxdb::kEndOfRowset);
  for (const kxdb::Row& row : rows) {
    if (row.size() < 3) continue;
    EventRecord* e =
        FindEventIdx(server, static_cast<int32_t>(kxdb::AsInt(row[1])), TextRef(row[2]));
    if (e) e->DbId = static_cast<int32_t>(kxdb::AsInt(row[0]));
  }
}

}  // namespace

void SyncCatalogueByIds(CKXEInterface& server, const CategoryRecord* category,
                        const EventRecord* event) {
  NamedLockGuard lock(LogbookLock(), "SyncCatalogueByIds");
  if (!CopyWanted(server)) return;
  std::unique_ptr<Connection> db;
  HRESULT hr = kxdb::OpenStore(LogbookStoreParams(server), /*create=*/false, &db);
  if (FAILED(hr)) return CopyFailed(server, hr);

  if (category && event) {
    if (FAILED(hr = OpenTable(*db, u"Events"))) return CopyFailed(server, hr);
    InsertEventById(*db, *category, *event);  // a row that exists already is fine
    return;
  }
  if (category) {
    if (FAILED(hr = OpenTable(*db, u"Categories"))) return CopyFailed(server, hr);
    InsertCategoryById(*db, *category);
    return;
  }
  // The whole catalogue, only into a logbook that has none yet. Categories
  // that never had an event are left out.
  std::vector<kxdb::Row> rows;
  hr = db->Query(Sql(*db, u"SELECT 1 FROM {Categories} LIMIT 1"), {}, &rows);
  if (FAILED(hr)) return CopyFailed(server, hr);
  if (!rows.empty()) return;
  if (FAILED(hr = OpenTable(*db, u"Events"))) return CopyFailed(server, hr);
  for (const auto& [id, c] : server.catalogue->categories) {
    if (!c.Events) continue;
    if (FAILED(InsertCategoryById(*db, c))) continue;
    for (const auto& [eid, e] : *c.Events) InsertEventById(*db, c, e);
  }
}

void SyncCatalogueByNames(CKXEInterface& server, bool quiet, CategoryRecord* category,
                          EventRecord* event) {
  NamedLockGuard lock(LogbookLock(), "SyncCatalogueByNames");
  if (!CopyWanted(server)) return;
  Catalogue& cat = *server.catalogue;
  if (!category && !event) {
    bool allKnown = true;
    for (const auto& [id, c] : cat.categories) allKnown = allKnown && c.DbId != 0;
    if (allKnown) return;
  }
  std::unique_ptr<Connection> db;
  HRESULT hr = kxdb::OpenStore(LogbookStoreParams(server), /*create=*/false, &db);
  if (FAILED(hr)) return CopyFailed(server, hr, !quiet || !category);
  if (!category) return CopyAllByNames(server, *db);

  if (category->DbId == 0) {
    FetchCategoryDbId(*db, *category);
    if (category->DbId == 0) {
      if (FAILED(hr = InsertCategoryByName(server, *db, *category))) {
        return CopyFailed(server, hr, !quiet);
      }
      if (FAILED(FetchCategoryDbId(*db, *category))) return CopyFailed(server, hr, false);
    }
  }
  if (!event || event->DbId != 0 || category->DbId == 0) return;
  FetchEventDbId(*db, *category, *event);
  if (event->DbId != 0) return;
  if (FAILED(hr = InsertEventByName(server, *db, *category, *event))) {
    return CopyFailed(server, hr, !quiet);
  }
  if (FAILED(FetchEventDbId(*db, *category, *event))) CopyFailed(server, hr, false);
}

}  // namespace kxls
