// A writer killed before it closed its store, as by kill -9: its committed
// rows are only in the store's "-wal", since it never checkpointed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "store/store.h"

namespace kxtest {

// Runs insert `rows` times in a child process that then exits without
// closing the store. True when every insert was committed.
inline bool InsertAndDie(const kxdb::StoreParams& params, std::u16string_view insert, int rows) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    std::unique_ptr<kxdb::Connection> conn;
    if (!kxdb::OpenStore(params, false, &conn).ok()) ::_exit(1);
    if (!conn->Execute(u"PRAGMA wal_autocheckpoint=0").ok()) ::_exit(2);
    for (int i = 0; i < rows; ++i) {
      if (!conn->Execute(insert).ok()) ::_exit(3);
    }
    ::_exit(0);
  }
  int status = 0;
  return ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace kxtest
