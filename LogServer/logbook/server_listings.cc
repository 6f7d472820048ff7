/*
 * Lists a server database's logbook tables (names starting with "Logbook#") with their creation
 * times, by joining the database's table catalogue to a bookkeeping table keyed by table name.
 * Before every listing, each logbook table without a bookkeeping row gets one stamped with the
 * present UTC time, so a table made by other means gets its time when first listed. Callers may
 * pass an open connection or let the listing open its own to SqlDatabaseName. ServerLogbookCreated
 * searches the full listing.
 */
#include "logbook/server_listings.h"

#include <memory>

#include "catalogue/catalogue_store.h"
#include "config/logbook_settings.h"
#include "store/schema.h"
#include "store/store.h"

namespace kxls {
namespace {

// Gives every logbook table a row in the bookkeeping, the present time for
// one that has none (made by hand, or before the bookkeeping existed).
kx::Status CompleteBookkeeping(kxdb::Connection& db) {
  const kxdb::Dialect& d = db.dialect();
  const std::u16string table = d.QuoteIdentifier(kCreationTimesTable);
  bool exists = false;
  kx::Status st = db.TableExists(kCreationTimesTable, &exists);
  if (!st.ok()) return st;
  if (!exists) {
    st = db.Execute(u"CREATE TABLE " + table + u" (" + d.QuoteIdentifier(u"name") +
                    u" varchar(255) PRIMARY KEY, " + d.QuoteIdentifier(u"created") +
                    u" timestamp(3) NOT NULL)");
    if (!st.ok() && !st.IsStatementError()) return st;
  }
  // ON CONFLICT DO NOTHING keeps a name's first recorded time, so only names without a row get the
  // present time. The 8 in left(table_name, 8) is the length of "Logbook#".
  return db.Execute(u"INSERT INTO " + table + u" (" + d.QuoteIdentifier(u"name") + u", " +
                    d.QuoteIdentifier(u"created") +
                    u") SELECT table_name, CURRENT_TIMESTAMP(3) AT TIME ZONE 'UTC' "
                    u"FROM information_schema.tables WHERE table_schema = current_schema() "
                    u"AND left(table_name, 8) = 'Logbook#' ON CONFLICT DO NOTHING");
}

}  // namespace

kx::Status OpenServerDatabase(const LogbookSettings& settings,
                              std::unique_ptr<kxdb::Connection>* out) {
  kxdb::StoreParams params = LogbookStoreParams(settings);
  params.databaseName = settings.SqlDatabaseName;
  return kxdb::OpenStore(params, false, out);
}

kx::Status ListServerLogbooks(const LogbookSettings& settings, ListingOrder order,
                              std::vector<ServerLogbook>* out, kxdb::Connection* given) {
  out->clear();
  kx::Status st;
  std::unique_ptr<kxdb::Connection> own;
  if (!given) st = OpenServerDatabase(settings, &own);
  kxdb::Connection* db = given ? given : own.get();
  // With no connection given, a failed open leaves own null and that open's status is returned.
  if (!db) return st;
  if (st = CompleteBookkeeping(*db); !st.ok()) return st;
  const kxdb::Dialect& d = db->dialect();
  // substr(..., 9) drops the 8-character prefix, so "Logbook#Main" lists as "Main".
  std::u16string sql = u"SELECT substr(t.table_name, 9), b." + d.QuoteIdentifier(u"created") +
                       u" FROM information_schema.tables t JOIN " +
                       d.QuoteIdentifier(kCreationTimesTable) + u" b ON b." +
                       d.QuoteIdentifier(u"name") +
                       u" = t.table_name WHERE t.table_schema = current_schema() "
                       u"AND left(t.table_name, 8) = 'Logbook#'";
  if (order == ListingOrder::kNewestFirst) {
    // Equal creation times are ordered by name in the same direction; kAny adds no ORDER BY, so
    // the order is the server's.
    sql += u" ORDER BY 2 DESC, 1 DESC";
  } else if (order == ListingOrder::kOldestFirst) {
    sql += u" ORDER BY 2 ASC, 1 ASC";
  }
  std::vector<kxdb::Row> rows;
  if (st = db->Query(sql, {}, &rows); !st.ok()) return st;
  for (const kxdb::Row& r : rows) {
    if (r.size() < 2) continue;
    const auto* name = std::get_if<std::u16string>(&r[0]);
    if (name) out->push_back({*name, kxdb::DateOf(r[1])});
  }
  return kx::Status::OK();
}

DATE ServerLogbookCreated(const LogbookSettings& settings, const std::u16string& name) {
  std::vector<ServerLogbook> all;
  // A failed listing and an unknown name both give 0.
  if (!ListServerLogbooks(settings, ListingOrder::kAny, &all).ok()) return 0;
  for (const ServerLogbook& l : all) {
    if (l.name == name) return l.created;
  }
  return 0;
}

}  // namespace kxls
