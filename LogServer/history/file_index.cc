#include "history/file_index.h"

#include "frame/server_object.h"

namespace kxls {

// No logbook can exist before entries are written; the index and the search
// for the previous run's logbook arrive with the store layer.
std::u16string FindLatestLogbook(CKXEInterface& /*server*/) { return {}; }

void LoadFileIndex(CKXEInterface& /*server*/) {}

}  // namespace kxls
