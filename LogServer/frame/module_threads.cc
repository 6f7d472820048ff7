#include "frame/module_threads.h"

#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kxls {
namespace {

struct ModuleThread {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

struct Registry {
  std::mutex mu;
  std::list<ModuleThread> threads;

  // Reached at process exit (an unloaded module has no threads left, since
  // it may unload only after joining them): threads still running are let
  // go, as destroying a joinable std::thread would end the process.
  ~Registry() {
    for (ModuleThread& t : threads) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }
};

Registry& Threads() {
  static Registry registry;
  return registry;
}

// REQUIRES: r.mu held.
size_t JoinFinishedLocked(Registry& r) {
  size_t running = 0;
  for (auto it = r.threads.begin(); it != r.threads.end();) {
    // A thread never joins itself; it is finished only for the next caller.
    if (it->done->load() && it->thread.get_id() != std::this_thread::get_id()) {
      it->thread.join();
      it = r.threads.erase(it);
    } else {
      ++running;
      ++it;
    }
  }
  return running;
}

}  // namespace

bool StartModuleThread(std::function<void()> fn) {
  Registry& r = Threads();
  std::lock_guard<std::mutex> lock(r.mu);
  JoinFinishedLocked(r);  // keeps the list as short as the work in flight
  try {
    // The list's node first: once the thread runs, nothing may fail.
    r.threads.push_back(ModuleThread{{}, std::make_shared<std::atomic<bool>>(false)});
  } catch (const std::bad_alloc&) {
    return false;
  }
  ModuleThread& slot = r.threads.back();
  try {
    slot.thread = std::thread([fn = std::move(fn), done = slot.done]() mutable {
      fn();
      fn = nullptr;  // what the work holds goes before it counts as finished
      done->store(true);
    });
  } catch (const std::system_error&) {
    r.threads.pop_back();
    return false;
  }
  return true;
}

size_t JoinFinishedModuleThreads() {
  Registry& r = Threads();
  std::lock_guard<std::mutex> lock(r.mu);
  return JoinFinishedLocked(r);
}

}  // namespace kxls
