// What queries trust beside the seal chain, checked by the verification:
// a logbook store's own indexes (a stale Date index hides sealed, unchanged
// entries from every time-filtered query) and the range the logbook index
// keeps of each logbook file (a range narrower than the file's entries
// hides them from queries of the time outside it).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "history/file_index.h"
#include "kx/status.h"
#include "store/store.h"
#include "store/store_stamp.h"

namespace kxls {

// The store's integrity: SQLite's integrity check of the whole file; on a
// server, amcheck's check of every B-tree index of the logbook's tables
// (heap tuples included) where the database has the extension, else
// *notChecked says why. A problem found goes to *problems; a failure code
// only when the store could not be asked.
kx::Status CheckStoreIntegrity(kxdb::Connection& db, std::u16string_view tableName,
                               std::vector<std::string>* problems, std::string* notChecked);

// Whether the index's range of a logbook file hides entries: the file is
// as it was when the range was read (its stamp now), yet its entries'
// dates [first, last] reach beyond the range. *detail says how.
bool IndexRangeHidesEntries(const LogFileIndexEntry& indexed, const StoreStamp& now, DATE first,
                            DATE last, std::string* detail);

}  // namespace kxls
