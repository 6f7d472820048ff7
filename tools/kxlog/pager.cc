#include "pager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

namespace kxlog {

std::unique_ptr<Pager> Pager::StartOnTerminal(bool wanted) {
  if (!wanted || !::isatty(STDOUT_FILENO)) return nullptr;
  const char* set = std::getenv("PAGER");
  const std::string pager = set ? set : "less";
  const char* term = std::getenv("TERM");
  if (pager.empty() || pager == "cat" || (term && std::string(term) == "dumb")) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  std::cout.flush();
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  if (pid == 0) {
    ::dup2(fds[0], STDIN_FILENO);
    if (!std::getenv("LESS")) ::setenv("LESS", "FRSX", 1);
    ::execl("/bin/sh", "sh", "-c", pager.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[0]);
  ::close(fds[1]);
  // A reader that quits before the end leaves writes failing, not this
  // process killed: its exit code stays the command's own.
  ::signal(SIGPIPE, SIG_IGN);
  return std::unique_ptr<Pager>(new Pager(pid, saved));
}

Pager::~Pager() {
  std::cout.flush();
  std::fflush(stdout);
  // The pager reads to the end of its input, then waits for its user.
  ::dup2(savedStdout_, STDOUT_FILENO);
  ::close(savedStdout_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace kxlog
