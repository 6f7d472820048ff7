#include "store/store_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "kx/env.h"
#include "kx/utf.h"
#include "store/store_errors.h"

namespace kxdb {
namespace {

int RenameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

StoreFileCalls& Calls() {
  static StoreFileCalls calls = SystemStoreFileCalls();
  return calls;
}

// A "System" record: the errno's name as the state, its number as the
// native code (strerror's buffer is shared between threads; these are not).
kx::Status SystemError(int err, const std::string& what) {
  const char* name = ::strerrorname_np(err);
  const char* text = ::strerrordesc_np(err);
  return kx::Status::FromRecord(
      kx::Status::Code::kIoError,
      {std::string(kSystemSource), what + ": " + (text ? text : "unknown error"),
       name ? name : "E" + std::to_string(err), err});
}

// Across file systems: a copy into a new file beside `to` under a name of
// its own (never another process's, never through a link planted there),
// synced, linked to `to` (which refuses an existing name), then the
// original goes. `to` is whole or absent throughout.
int CopyNoReplace(const std::string& from, const std::string& to) {
  static std::atomic<unsigned> counter{0};
  const std::string part =
      to + ".part-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  if (kx::Status st = kx::Env::Default()->CopyToNewFile(from, part); !st.ok()) {
    errno = st.errnum() ? st.errnum() : EIO;
    return -1;
  }
  const StoreFileCalls& calls = Calls();
  const int linked = calls.link(part.c_str(), to.c_str());
  const int err = errno;
  calls.unlink(part.c_str());
  if (linked != 0 || calls.unlink(from.c_str()) != 0) {
    const int failed = linked != 0 ? err : errno;
    if (linked == 0) calls.unlink(to.c_str());
    errno = failed;
    return -1;
  }
  return 0;
}

// Moves one file without replacing one at `to`. Where the file system has no
// RENAME_NOREPLACE (EINVAL; ENOSYS on an old kernel) a hard link gives the
// same guarantee: link() refuses an existing name. Across file systems the
// file is copied (CopyNoReplace).
int MoveNoReplace(const std::string& from, const std::string& to) {
  const StoreFileCalls& calls = Calls();
  if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0) return 0;
  if (errno == EXDEV) return CopyNoReplace(from, to);
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  if (calls.link(from.c_str(), to.c_str()) != 0) return -1;
  if (calls.unlink(from.c_str()) != 0) {
    const int err = errno;
    calls.unlink(to.c_str());
    errno = err;
    return -1;
  }
  return 0;
}

}  // namespace

StoreFileCalls SystemStoreFileCalls() { return {RenameNoReplace, ::link, ::unlink}; }

StoreFileCalls SetStoreFileCallsForTesting(const StoreFileCalls& calls) {
  StoreFileCalls before = Calls();
  Calls() = calls;
  return before;
}

kx::Status RemoveStoreSideFiles(const std::string& path) {
  kx::Status st;
  for (std::string_view suffix : kStoreSideSuffixes) {
    const std::string side = path + std::string(suffix);
    if (Calls().unlink(side.c_str()) != 0 && errno != ENOENT) {
      const kx::Status failed = SystemError(errno, "cannot delete " + side);
      if (st.ok()) {
        st = failed;
      } else {
        for (const ErrorRecord& r : failed.records()) st.AddRecord(r);
      }
    }
  }
  return st;
}

kx::Status RemoveStoreFiles(const std::u16string& path) {
  const std::string file = kx::Utf16ToUtf8(path);
  if (Calls().unlink(file.c_str()) != 0 && errno != ENOENT) {
    return SystemError(errno, "cannot delete " + file);
  }
  return RemoveStoreSideFiles(file);
}

kx::Status MoveStoreFiles(const std::u16string& from, const std::u16string& to) {
  const std::string src = kx::Utf16ToUtf8(from), dst = kx::Utf16ToUtf8(to);
  // A side file left at the target would be taken for the moved store's own
  // log, so any of the target's names is in the way, not just the file's.
  kx::Env* env = kx::Env::Default();
  kx::Env::FileStat st;
  if (env->LinkStat(dst, &st).ok()) return SystemError(EEXIST, "cannot move to " + dst);
  for (std::string_view suffix : kStoreSideSuffixes) {
    const std::string side = dst + std::string(suffix);
    if (env->LinkStat(side, &st).ok()) return SystemError(EEXIST, "cannot move to " + side);
  }
  if (MoveNoReplace(src, dst) != 0) {
    return SystemError(errno, "cannot move " + src + " to " + dst);
  }
  std::vector<std::string> moved;  // suffixes, to put back after a failure
  for (std::string_view suffix : kStoreSideSuffixes) {
    const std::string s(suffix);
    if (MoveNoReplace(src + s, dst + s) == 0) {
      moved.push_back(s);
      continue;
    }
    if (errno == ENOENT) continue;  // the store has no such side file
    // The file without its log would lose committed entries: put everything
    // back where it was.
    const int err = errno;
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) MoveNoReplace(dst + *it, src + *it);
    MoveNoReplace(dst, src);
    return SystemError(err, "cannot move " + src + s + " to " + dst + s);
  }
  return kx::Status::OK();
}

}  // namespace kxdb
