// The time range of a logbook: MIN and MAX of the dates of its entry table,
// the range the index keeps for it.
#pragma once

#include <string_view>

#include "kx/status.h"
#include "kx/types.h"

namespace kxdb {
class Connection;
}  // namespace kxdb
namespace kxls {

struct LogbookSession;

// MIN and MAX of the dates of a logbook's entry table (0 when it is empty).
kx::Status ReadEntryRange(kxdb::Connection& db, std::u16string_view table, DATE* from, DATE* to);

// MIN and MAX of the dates in the open session's entry table.
kx::Status ReadSessionRange(LogbookSession& session, DATE* from, DATE* to);

}  // namespace kxls
