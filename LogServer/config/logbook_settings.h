// The one record of the logbook's settings and of the paths and names
// derived from them. Owned by the server object, written at initialisation,
// read everywhere after.
#pragma once

namespace kxls {

struct LogbookSettings {
  // Look up the full name of each entry's user at the user server.
  bool StoreFullUserName = false;
};

}  // namespace kxls
