// Long output on a terminal goes through a pager, as journalctl's and git's
// do: $PAGER (else "less"), with LESS=FRSX unless LESS is set, so that an
// output that fits the screen is printed and stays there. Standard output
// that is no terminal, --no-pager, an empty $PAGER, "cat" or TERM=dumb
// print directly.
#pragma once

#include <sys/types.h>

#include <memory>

namespace kxlog {

class Pager {
 public:
  // The pager, now standard output's reader; nullptr where output goes
  // directly.
  static std::unique_ptr<Pager> StartOnTerminal(bool wanted);
  // Hands the rest of the output over and waits until the reader quits.
  ~Pager();
  Pager(const Pager&) = delete;
  Pager& operator=(const Pager&) = delete;

 private:
  Pager(pid_t pid, int savedStdout) : pid_(pid), savedStdout_(savedStdout) {}
  pid_t pid_;
  int savedStdout_;
};

}  // namespace kxlog
