// Server stores: a PostgreSQL database reached through libpq.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"

namespace kxdb {

// Connects to database (empty: the maintenance database "postgres") on the
// server of params. Every connection parameter is passed as its own keyword,
// never as a conninfo text, so no value can add another parameter.
kx::Status OpenPostgresStore(const StoreParams& params, std::u16string_view database,
                             std::unique_ptr<Connection>* out);

// The libpq keywords and values of that connection, in order, without the
// password (which OpenPostgresStore adds only when a user is set).
std::vector<std::pair<std::string, std::string>> ServerConnectionKeywords(
    const StoreParams& params, std::u16string_view database);

// "?" markers outside quoted text and comments numbered $1..$n.
std::string NumberParameterMarkers(std::string_view sql);

// A DATE as timestamp text "YYYY-MM-DD HH:MM:SS.mmm" and back. Neither side
// carries a time zone: DATE values have none.
std::string DateToTimestampText(DATE date);
bool TimestampTextToDate(std::string_view text, DATE* date);

}  // namespace kxdb
