#include "frame/module_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "frame/module_state.h"

namespace kxls {
namespace {

void WaitUntil(const std::atomic<bool>& flag) {
  while (!flag.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A module thread keeps the module loaded until it has been joined, and what
// its work holds is gone before it counts as finished.
TEST(ModuleThreads, TheModuleStaysUntilItsThreadsAreJoined) {
  std::promise<void> release;
  std::shared_future<void> go = release.get_future().share();
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<bool> running{false};
  ASSERT_TRUE(StartModuleThread([go, held = std::move(held), &running] {
    running.store(true);
    go.wait();
  }));
  WaitUntil(running);
  EXPECT_EQ(JoinFinishedModuleThreads(), 1u);
  EXPECT_FALSE(ModuleCanUnload());

  release.set_value();
  size_t left = 1;
  for (int i = 0; i < 2000 && left != 0; ++i) {
    left = JoinFinishedModuleThreads();
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(left, 0u);
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(ModuleCanUnload());
}

// A thread that asks from inside itself (a ticker's sink calling back into
// the module) is counted as running, not joined by itself.
TEST(ModuleThreads, AThreadNeverJoinsItself) {
  std::promise<size_t> seen;
  std::future<size_t> answer = seen.get_future();
  ASSERT_TRUE(StartModuleThread([&seen] { seen.set_value(JoinFinishedModuleThreads()); }));
  EXPECT_EQ(answer.get(), 1u);
  for (int i = 0; i < 2000 && JoinFinishedModuleThreads() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(JoinFinishedModuleThreads(), 0u);
}

}  // namespace
}  // namespace kxls
