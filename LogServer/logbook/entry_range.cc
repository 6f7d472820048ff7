#include "logbook/entry_range.h"

#include <string>
#include <vector>

#include "logbook/database_session.h"
#include "store/store.h"

namespace kxls {
namespace {

// The statement of MIN and MAX of the dates of a logbook's entry table.
// One aggregate a SELECT: SQLite answers a lone MIN or MAX from the end of
// the Date index, but MIN and MAX together by a scan of the table, which at
// every close would grow with the logbook.
std::u16string RangeStatement(const kxdb::Dialect& d, std::u16string_view table) {
  const std::u16string date = d.QuoteIdentifier(u"Date"), source = d.QuoteIdentifier(table);
  return u"SELECT (SELECT MIN(" + date + u") FROM " + source + u") AS DateMin, (SELECT MAX(" +
         date + u") FROM " + source + u") AS DateMax";
}

void TakeRange(const std::vector<kxdb::Row>& rows, DATE* from, DATE* to) {
  if (!rows.empty() && rows[0].size() >= 2) {
    *from = kxdb::DateOf(rows[0][0]);
    *to = kxdb::DateOf(rows[0][1]);
  }
}

}  // namespace

kx::Status ReadEntryRange(kxdb::Connection& db, std::u16string_view table, DATE* from, DATE* to) {
  std::vector<kxdb::Row> rows;
  kx::Status st = db.Query(RangeStatement(db.dialect(), table), {}, &rows);
  if (!st.ok()) return st;
  TakeRange(rows, from, to);
  return kx::Status::OK();
}

kx::Status ReadSessionRange(LogbookSession& session, DATE* from, DATE* to) {
  *from = *to = 0;
  if (!session.connection) return kx::Status::FailedPrecondition("the logbook is not open");
  // Asked at every close, which without FastSave follows every entry: the
  // statement stays prepared with the session's connection.
  kxdb::Connection& db = *session.connection;
  kx::Status st;
  if (!session.rangeQuery) {
    st = db.Prepare(RangeStatement(db.dialect(), session.entryTable), &session.rangeQuery);
    if (!st.ok()) return st;
  }
  std::vector<kxdb::Row> rows;
  if (st = session.rangeQuery->Query({}, &rows); !st.ok()) {
    session.rangeQuery.reset();  // prepared again next time, should the table have changed
    return st;
  }
  TakeRange(rows, from, to);
  return kx::Status::OK();
}

}  // namespace kxls
