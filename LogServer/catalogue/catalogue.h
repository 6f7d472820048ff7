// The catalogue of categories and events.
#pragma once

#include "kx/types.h"

namespace kxls {

class CKXEInterface;

// Loads the catalogue from the project database at start-up.
// REQUIRES: LogbookLock() held.
void LoadCatalogue(CKXEInterface& server);

}  // namespace kxls
