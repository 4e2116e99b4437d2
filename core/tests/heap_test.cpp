// Giving freed memory back: glibc's trim only runs under glibc's own malloc.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>  // defines __GLIBC__ under glibc
#include <memory>
#include <thread>
#include <vector>

#include "heap.hpp"

namespace quorvex::heap {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kReplacedMalloc = true;
#else
constexpr bool kReplacedMalloc = false;
#endif

TEST(Heap, TrimsOnlyUnderGlibcsOwnMalloc) {
#ifdef __GLIBC__
  EXPECT_EQ(glibc_allocator(), !kReplacedMalloc);
#else
  EXPECT_FALSE(glibc_allocator());
#endif
}

// As in a batch: workers give back what their items freed, the first time
// all at once. Under a replaced malloc glibc's trim would set glibc's heaps
// up on its first call while a second thread already walked them, so each
// round runs in a child process of its own, where no trim ran before.
void trim_from_many_threads_at_once() {
  constexpr int kThreads = 16;
  std::barrier start(kThreads);
  std::vector<std::jthread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&start, t] {
      start.arrive_and_wait();
      give_back_freed();
      std::vector<std::unique_ptr<char[]>> blocks;
      for (int i = 0; i < 8; ++i) blocks.push_back(std::make_unique<char[]>(64 * 1024 * (t + i + 1)));
      blocks.clear();
      give_back_freed();
    });
  }
}

TEST(Heap, GivingBackFromManyThreadsAtOnce) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int round = 0; round < 16; ++round) {
    EXPECT_EXIT(
        {
          trim_from_many_threads_at_once();
          std::_Exit(0);
        },
        testing::ExitedWithCode(0), "")
        << "round " << round;
  }
}

}  // namespace
}  // namespace quorvex::heap
