#include "history/file_index.h"

#include "frame/server_object.h"

namespace kxls {

// No logbook can exist before entries are written; the index and the search
// for the previous run's logbook arrive with the store layer.
std::u16string FindLatestLogbook(CKXEInterface& /*server*/) { return {}; }

void LoadFileIndex(CKXEInterface& /*server*/) {}

// The index itself is not kept yet: closing a logbook leaves nothing to
// enter, and a range is never known.
void RemoveFromFileIndex(CKXEInterface& /*server*/, std::u16string_view /*name*/) {}
void AddToFileIndex(CKXEInterface& /*server*/, std::u16string_view /*name*/, DATE /*from*/,
                    DATE /*to*/) {}
void WriteFileIndex(CKXEInterface& /*server*/) {}
void ClearFileIndex(CKXEInterface& /*server*/) {}
HRESULT LogbookRange(CKXEInterface& /*server*/, std::u16string_view /*name*/, DATE* /*from*/,
                     DATE* /*to*/) {
  return S_FALSE;
}

}  // namespace kxls
