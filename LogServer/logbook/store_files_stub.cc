// TEMPORARY until the store-layer branch lands.
#include <sqlite3.h>
#include <unistd.h>
#include <cstdio>
#include "kx/utf.h"
#include "logbook/store.h"
namespace kxdb {
bool IsDamagedStoreError() {
  for (const ErrorRecord& r : ThreadErrorRecords()) {
    // Only the low byte is compared, so an extended result code counts as its primary corrupt or
    // not-a-database code.
    int p = static_cast<int>(r.nativeCode & 0xFF);
    if (r.source == "SQLite" && (p == SQLITE_CORRUPT || p == SQLITE_NOTADB)) return true;
  }
  return false;
}
HRESULT RemoveStoreFiles(const std::u16string& path) {
  std::string p = kx::Utf16ToUtf8(path);
  // Each unlink result is ignored, so absent side files still give S_OK.
  for (const char* s : {"", "-wal", "-shm", "-journal"}) ::unlink((p + s).c_str());
  return S_OK;
}
HRESULT MoveStoreFiles(const std::u16string& from, const std::u16string& to) {
  std::string f = kx::Utf16ToUtf8(from), t = kx::Utf16ToUtf8(to);
  // An existing target fails the move before anything is renamed.
  if (::access(t.c_str(), F_OK) == 0) return E_FAIL;
  for (const char* s : {"", "-wal", "-shm", "-journal"}) {
    // Only a failed rename of the main file, whose suffix is empty, fails the move; side files
    // that are absent are skipped.
    if (std::rename((f + s).c_str(), (t + s).c_str()) != 0 && !*s) return E_FAIL;
  }
  return S_OK;
}
}  // namespace kxdb
