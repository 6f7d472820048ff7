// A logbook file that cannot be opened even after an upgrade is set aside
// under an error name (CurrentLogbook::SetDamagedLogbookAside) so that a
// new logbook can take its name; where the last one went.
#pragma once

#include <string>

namespace kxls {

struct LogbookSettings;

// The path the logbook `name` was set aside under last, or empty when it
// never was. One stat when it never was.
std::u16string LatestSetAsideFile(const LogbookSettings& s, const std::u16string& name);

}  // namespace kxls
