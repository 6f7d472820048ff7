// Initialisation of the logbook: every setting, path and kernel variable the
// server needs, read once while the Logbook lock is held.
#pragma once

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// REQUIRES: LogbookLock() held.
HRESULT LoadLogbookConfiguration(CKXEInterface& server);

}  // namespace kxls
