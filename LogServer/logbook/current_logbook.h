// The current logbook: the one store that new entries go into. It is opened
// lazily before each write and paged out when the period changes or a new
// logbook was requested.
#pragma once

#include <string>

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// Makes sure the current logbook of the present period is open. S_OK when it
// is; S_FALSE when PageEvent has no valid value or a store that had to be
// created could not be (reported); E_FAIL when the server cannot be asked
// whether the database exists; otherwise the result of the last failed open.
// REQUIRES: LogbookLock() held.
HRESULT OpenLogbook(CKXEInterface& server);

// Closes the current logbook (if one is open), enters it into the index and
// runs size control. REQUIRES: LogbookLock() held.
void CloseLogbook(CKXEInterface& server);

// Ends the logbook work when the server exits. REQUIRES: LogbookLock() held.
void ExitLogbook(CKXEInterface& server);

// The current logbook's name as clients see it: the file name without
// directory and ".KXL", or the server table's name.
std::u16string CurrentName(const CKXEInterface& server);

// Writes CurrentName into the last-file marker LastFilePath (FF FE and the
// name in UTF-16LE) when the marker is missing or holds another name.
// REQUIRES: LogbookLock() held.
void WriteLastFileMarker(CKXEInterface& server);

// Drops the open session without closing it as a logbook (no index, no size
// control): for a session whose connection broke. REQUIRES: LogbookLock() held.
void DiscardSession(CKXEInterface& server);

}  // namespace kxls
