#include "logbook/size_control.h"

#include <sys/stat.h>

#include "frame/server_object.h"
#include "kx/utf.h"

namespace kxls {

int32_t FileSizeKb(const std::u16string& path) {
  struct stat st;
  if (::stat(kx::Utf16ToUtf8(path).c_str(), &st) != 0) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(st.st_size) / 1000u);
}

// The removal of logbooks works on the historical index, which is not kept
// yet: nothing is removed and the server database counts as empty.
int32_t ServerDatabaseSizeKb(CKXEInterface& /*server*/) { return 0; }

void RunSizeControl(CKXEInterface& /*server*/) {}

}  // namespace kxls
