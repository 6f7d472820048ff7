// A logbook file that cannot be opened even after an upgrade: set aside
// under an error name (or deleted, when so configured) so that a new logbook
// can take its name.
#pragma once

#include <string>

namespace kxls {

class CKXEInterface;

// Called after the last open of CurrentPath failed, with that failure's
// error records current. A file that is really damaged is moved to the next
// free "<LogPath>/<name>xERROR[n].KXL" with RenameDamagedFiles, else
// deleted; true then: the path is free for a new logbook. A file that is
// only locked or unreadable is reported and left alone, and so is one that
// could not be set aside; false then. REQUIRES: LogbookLock() held.
bool SetDamagedLogbookAside(CKXEInterface& server, const std::u16string& name);

}  // namespace kxls
