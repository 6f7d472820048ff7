// Registration of the log server: its class and ProgIDs, and the
// announcement under which the runtime finds and starts it. No type library
// is registered: the module holds none.
#pragma once

#include <string>

#include "kx/status.h"

namespace kxls {

// Key under HKEY_LOCAL_MACHINE that announces the component to the runtime.
inline constexpr const char* kAnnouncementKey =
    "SOFTWARE\\Brenvik GmbH\\Kestrix\\7.3\\ServerComponents\\Logbook";

// modulePath is written as the class's InprocServer32.
kx::Status RegisterLogServer(const std::string& modulePath);
// Removes the class and ProgIDs and the announcement's "Run" value; the
// announcement key and the CLSID parent key stay.
kx::Status UnregisterLogServer(const std::string& modulePath);

}  // namespace kxls
