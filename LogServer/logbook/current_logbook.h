// The current logbook: the one store that new entries go into.
#pragma once

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// Closes the current logbook at the end of the server's life.
// REQUIRES: LogbookLock() held.
HRESULT ExitLogbook(CKXEInterface& server);

}  // namespace kxls
