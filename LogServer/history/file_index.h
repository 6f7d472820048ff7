// The index of all logbooks with the time range of their entries.
#pragma once

#include <string>
#include <string_view>

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// The name of the logbook that was current in the previous run (empty when
// none); sets PeriodKey or NewLogbookPending.
// REQUIRES: LogbookLock() held.
std::u16string FindLatestLogbook(CKXEInterface& server);

// Loads the index from IndexFilePath and refreshes it from the logbooks
// that exist. REQUIRES: LogbookLock() held.
void LoadFileIndex(CKXEInterface& server);

// The index entry of one logbook (its name as clients see it).
// REQUIRES: LogbookLock() held.
void RemoveFromFileIndex(CKXEInterface& server, std::u16string_view name);
void AddToFileIndex(CKXEInterface& server, std::u16string_view name, DATE from, DATE to);
// Empties the index in memory; the index file stays.
void ClearFileIndex(CKXEInterface& server);
// Rewrites IndexFilePath from the index. REQUIRES: LogbookLock() held.
void WriteFileIndex(CKXEInterface& server);

// The time range of a logbook's entries: S_OK when read from the logbook,
// S_FALSE when it came from the index or could not be read.
// REQUIRES: LogbookLock() held.
HRESULT LogbookRange(CKXEInterface& server, std::u16string_view name, DATE* from, DATE* to);

}  // namespace kxls
