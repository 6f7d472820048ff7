// Threads the module starts on its own: asynchronous queries and tickers.
// Such a thread runs the module's code up to its last instruction (the
// closure's destructor included), so the module may be unloaded only after
// the thread has been joined; a detached thread could still be inside the
// module when the host unloads it.
#pragma once

#include <cstddef>
#include <functional>

namespace kxls {

// Runs fn on a new thread. False when no thread could be started; fn has
// not run then.
bool StartModuleThread(std::function<void()> fn);

// Joins the threads whose work has finished and returns how many still run.
// A finished thread is joined at once: only its exit remains.
size_t JoinFinishedModuleThreads();

}  // namespace kxls
