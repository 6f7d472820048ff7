// Embedded stores: one SQLite file per store, opened by path.
#pragma once

#include <memory>

#include "store/store.h"

namespace kxdb {

// Opens (or with create, creates) the SQLite file params.databaseName.
// A symbolic link is refused; a file that is not a database fails (kIoError)
// before anything is written to it.
kx::Status OpenSqliteStore(const StoreParams& params, bool create,
                           std::unique_ptr<Connection>* out);

// The embedded engine's dialect, for building statements without a store.
const Dialect& SqliteDialect();

// The identifier and literal forms shared by both engines' dialects.
std::u16string QuoteSqlIdentifier(std::u16string_view name);
std::u16string QuoteSqlLiteral(std::u16string_view value);

}  // namespace kxdb
