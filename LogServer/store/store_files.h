// The side files of embedded stores, and the system calls that move and
// delete store files, kept in one table so that a test can replace one of
// them: a file system without RENAME_NOREPLACE, a move that fails half-way.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "store/store.h"

namespace kxdb {

// The side files of an embedded store, as suffixes of its path.
inline constexpr std::array<std::string_view, 3> kStoreSideSuffixes = {"-wal", "-shm", "-journal"};

// Deletes only the side files of the store at path; missing ones are fine.
// Before a new store is written over an old one: SQLite would take a killed
// writer's "-wal" for the new file's log and replay its entries into it.
kx::Status RemoveStoreSideFiles(const std::string& path);

// Each call returns 0, or -1 with errno set, as the system call does.
struct StoreFileCalls {
  int (*renameNoReplace)(const char* from, const char* to);  // renameat2(RENAME_NOREPLACE)
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
};

// The operating system's calls.
StoreFileCalls SystemStoreFileCalls();
// Installs calls process-wide and returns the ones before. Tests only: not
// synchronised with calls running on other threads.
StoreFileCalls SetStoreFileCallsForTesting(const StoreFileCalls& calls);

}  // namespace kxdb
