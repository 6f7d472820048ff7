// Embedded stores: one SQLite file per store, opened by path.
#pragma once

#include <memory>

#include "store/store.h"

namespace kxdb {

// Opens (or with create, creates) the SQLite file params.databaseName.
// A symbolic link is refused; a file that is not a database fails (kIoError)
// before anything is written to it.
//
// A file in a directory this process cannot write (an archived copy, a
// read-only mount) is opened read-only and as immutable when no
// write-ahead log is left beside it: SQLite cannot otherwise read a file
// kept with a write-ahead log there, because it cannot make the log's
// shared-memory file. Immutable means unlocked: whoever may write that
// directory must not write the file meanwhile.
kx::Status OpenSqliteStore(const StoreParams& params, bool create,
                           std::unique_ptr<Connection>* out);

// The embedded engine's dialect, for building statements without a store.
const Dialect& SqliteDialect();

// The identifier and literal forms shared by both engines' dialects.
std::u16string QuoteSqlIdentifier(std::u16string_view name);
std::u16string QuoteSqlLiteral(std::u16string_view value);

}  // namespace kxdb
