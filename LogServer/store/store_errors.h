// The one place where the engines' own codes become the status codes that
// callers rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace kxdb {

// The sources of the embedded engine's records and of the file operations'.
inline constexpr std::string_view kSqliteSource = "SQLite";
inline constexpr std::string_view kSystemSource = "System";

// The status code of an SQLite extended result code. SQLite has no code of
// its own for "table or index already exists": it is a plain SQLITE_ERROR,
// like a syntax error. Both become kStatementError, the code that also stands
// for "the statement has errors", so no look-up in sqlite_master (and no
// reading of the message text) is needed to tell them apart.
kx::Status::Code SqliteStatusCode(int extendedCode);
// The symbolic name of an SQLite extended result code ("SQLITE_BUSY").
std::string SqliteCodeName(int extendedCode);

// The status code of a PostgreSQL SQLSTATE; an empty state means that no
// connection could be made.
kx::Status::Code SqlStateStatusCode(std::string_view sqlState);

}  // namespace kxdb
