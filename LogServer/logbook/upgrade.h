// Bringing logbook files of an older format up to the current columns.
#pragma once

#include <string_view>

#include "store/schema.h"
#include "store/store.h"

namespace kxls {

// Adds the entry-table columns that older logbook files lack (UTCDate,
// Machine) to an embedded store, ignoring the results: a column that exists
// already refuses the statement, which is what it should do.
void AddMissingEntryColumns(kxdb::Connection& logbook);

// Runs statement on the logbook store. An embedded store that refuses it is
// given the missing columns and asked once more. After success on an
// identifier-based embedded store, the rows of the second database's
// "Logbook" table without a SortBuffer get the logbook file's name (without
// directory and extension). Returns the statement's result.
kx::Status UpgradeLogbook(const kxdb::StoreParams& logbook, const kxdb::StoreParams& second,
                          std::u16string_view statement, StoreLayout layout);

}  // namespace kxls
