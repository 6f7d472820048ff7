// The logbook tables of a server store with their creation times, as size
// control and the index list them. The server keeps no creation time of a
// table; they come from the bookkeeping table that CreateDB fills, and a
// logbook table made by other means gets its time when first listed.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kx/status.h"
#include "kx/types.h"

namespace kxdb {
class Connection;
}  // namespace kxdb
namespace kxls {

struct LogbookSettings;

struct ServerLogbook {
  std::u16string name;  // the suffix after "Logbook#"
  DATE created = 0;     // UTC
};

enum class ListingOrder { kAny, kNewestFirst, kOldestFirst };

// A connection to SqlDatabaseName with the logbook's connection settings.
kx::Status OpenServerDatabase(const LogbookSettings& settings,
                              std::unique_ptr<kxdb::Connection>* out);

// Every logbook table of SqlDatabaseName, asked on db (a connection to that
// database) or on a connection of its own. A failure leaves the list empty
// and returns its code.
kx::Status ListServerLogbooks(const LogbookSettings& settings, ListingOrder order,
                              std::vector<ServerLogbook>* out, kxdb::Connection* db = nullptr);

// The creation time of one logbook table; 0 when it does not exist or
// cannot be asked.
DATE ServerLogbookCreated(const LogbookSettings& settings, const std::u16string& name);

}  // namespace kxls
