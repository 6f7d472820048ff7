// A logbook file that cannot be opened even after an upgrade: set aside
// under an error name (or deleted, when so configured) so that a new logbook
// can take its name.
#pragma once

#include <string>

namespace kxls {

class CKXEInterface;
struct LogbookSettings;

// Called when CurrentPath failed to open or to take an entry; damaged: the
// failure's error records said the file is damaged (IsDamagedStoreError) or
// has no usable entry table (IsUnusableStoreError). A damaged file is moved
// with its side files to the next free "<LogPath>/<name>xERROR[n].KXL" and
// true returned: the path is free for a new logbook. It is never deleted,
// whatever RenameDamagedFiles says: it may hold acknowledged entries. A file
// that is only locked, read-only or unreadable is reported and left alone,
// and so is one that could not be set aside; false then.
// The parked connection is dropped first. REQUIRES: LogbookLock() held and
// the current session closed.
bool SetDamagedLogbookAside(CKXEInterface& server, const std::u16string& name, bool damaged);

// The path the logbook `name` was set aside under last, or empty when it
// never was. One stat when it never was.
std::u16string LatestSetAsideFile(const LogbookSettings& s, const std::u16string& name);

}  // namespace kxls
