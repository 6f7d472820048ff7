// The index of all logbooks with the time range of their entries.
#pragma once

#include <string>

namespace kxls {

class CKXEInterface;

// The name of the logbook that was current in the previous run (empty when
// none); sets PeriodKey or NewLogbookPending.
// REQUIRES: LogbookLock() held.
std::u16string FindLatestLogbook(CKXEInterface& server);

// Loads the index from IndexFilePath and refreshes it from the logbooks
// that exist. REQUIRES: LogbookLock() held.
void LoadFileIndex(CKXEInterface& server);

}  // namespace kxls
