// Initialisation of the logbook: every setting, path and kernel variable the
// server needs, read once while the Logbook lock is held.
#pragma once

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// Returns false only when the configuration could not be opened at all.
// REQUIRES: LogbookLock() held.
bool LoadLogbookConfiguration(CKXEInterface& server);

}  // namespace kxls
