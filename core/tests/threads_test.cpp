// When the system gives no more threads: the data-parallel pool starts none
// it cannot have, and a batch runs on the threads it gets, the calling one at
// the least. Each case runs in a child process of its own, forked before this
// process used the pool.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "batch/batch.hpp"
#include "json.hpp"
#include "support/files.hpp"
#include "threads.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // the sanitizers' shadow memory needs the address space
#else
constexpr bool kSanitized = false;
#endif

// Takes every free address but `leave` bytes, so that only what fits in those
// can still be mapped: a thread's stack, the heap's growth.
void leave_only(std::size_t leave) {
  void* kept = leave > 0 ? ::mmap(nullptr, leave, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) : nullptr;
  for (std::size_t step = std::size_t{1} << 40; step >= 4096;)
    if (::mmap(nullptr, step, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) == MAP_FAILED) step /= 2;
  if (kept != nullptr && kept != MAP_FAILED) ::munmap(kept, leave);
}

// Makes every thread started without a stack size of its own (std::thread's)
// fail: none gets a stack of 2^47 bytes.
bool refuse_default_stacks() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  const bool set = pthread_attr_setstacksize(&attr, std::size_t{1} << 47) == 0 && pthread_setattr_default_np(&attr) == 0;
  pthread_attr_destroy(&attr);
  return set;
}

// Makes the system refuse every new thread, as a limit on tasks does: clone
// answers EAGAIN.
bool refuse_new_tasks() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

enum class Refusal { DefaultStacks, NewTasks };

bool refuse_new_threads(Refusal how) {
  if (!(how == Refusal::DefaultStacks ? refuse_default_stacks() : refuse_new_tasks())) return false;
  try {
    std::thread([] {}).join();
    return false;
  } catch (const std::system_error&) {
    return true;
  }
}

// Parallel work as the library does it, in the default arena and in one of
// its own; 0 when it ran or the caller's own allocation failed (which fails
// that call, not the process).
int parallel_work() {
  try {
    std::atomic<std::uint64_t> sum{0};
    const auto body = [&](const tbb::blocked_range<int>& r) {
      std::uint64_t s = 0;
      for (int i = r.begin(); i < r.end(); ++i) s += std::uint64_t(i) * std::uint64_t(i);
      sum += s;
    };
    for (int round = 0; round < 4; ++round) tbb::parallel_for(tbb::blocked_range<int>(0, 1 << 18, 256), body);
    tbb::task_arena arena(4);
    arena.execute([&] { tbb::parallel_for(tbb::blocked_range<int>(0, 1 << 18, 256), body); });
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "parallel work failed: %s\n", e.what());
    return 2;
  }
}

TEST(ThreadShortage, PoolStartsNoWorkerItCannotHave) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
  GTEST_FLAG_SET(death_test_style, "fast");
  // From no room for one more thread to room for a few, and then some.
  for (std::size_t mib : {0, 1, 2, 4, 6, 8, 10, 12, 16, 20, 24, 32, 48, 64}) {
    EXPECT_EXIT(
        {
          leave_only(mib << 20);
          threads::prepare();
          std::_Exit(parallel_work());
        },
        ::testing::ExitedWithCode(0), "")
        << mib << " MiB left";
  }
}

TEST(ThreadShortage, PoolRunsOnTheCallerWhenTheSystemGivesNoThread) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (!refuse_new_threads(Refusal::NewTasks)) std::_Exit(3);
        threads::prepare();
        std::_Exit(parallel_work());
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadShortage, StartableCountsWhatTheSystemGives) {
  EXPECT_EQ(threads::startable(3, threads::kWorkerStack), 3u);
  EXPECT_EQ(threads::startable(0, threads::kWorkerStack), 0u);
  // No system has room for a stack of 2^47 bytes.
  EXPECT_EQ(threads::startable(3, std::size_t{1} << 47), 0u);
}

// ---------------------------------------------------------------------------
// A batch when no thread can be started

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  auto o = json::Value::object();
  for (const auto& [k, v] : members) o.insert(k, v);
  return o;
}

// Runs five inputs at concurrency 4 with every new thread refused `how`; `stop_at` is
// the ask of `interrupted` that answers true (0: none does). Reports what it
// saw on stderr as "<receipts or error> <threads that ran commands>
// <asks of interrupted> <manifest>".
void run_refused(const fs::path& dir, Refusal how, int stop_at) {
  if (!refuse_new_threads(how)) {
    std::fputs("threads were not refused\n", stderr);
    std::_Exit(1);
  }
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  batch::Worker worker(json::Value::object(), [&](const std::vector<std::string>& a) -> Result<batch::native::Command> {
    {
      std::lock_guard<std::mutex> guard(mutex);
      ran_on.insert(std::this_thread::get_id());
    }
    if (a.front() == "batch-probe") {
      auto dims = json::Value::array();
      dims.push_back(json::Value(4));
      dims.push_back(json::Value(3));
      return batch::native::Command{0, object({{"dimensions", dims}, {"status", "ok"}})};
    }
    return batch::native::Command{0, object({{"ok", true}})};
  });
  std::vector<batch::Input> inputs;
  for (int i = 0; i < 5; ++i) inputs.push_back({dir / ("in" + std::to_string(i) + ".png"), std::nullopt, false, std::nullopt});
  batch::Options options;
  options.sections = {{"watermark", {}}};
  options.concurrency = 4;
  int asks = 0;
  batch::RunControl control;
  control.interrupted = [&] { return ++asks == stop_at; };
  auto r = batch::run_with_worker(worker, inputs, options, dir / "out", control);
  const char* ran = ran_on.empty() ? "no-command"
                    : ran_on == std::set<std::thread::id>{std::this_thread::get_id()} ? "this-thread"
                                                                                     : "other-threads";
  std::fprintf(stderr, "%s %s %d %s\n", r ? std::to_string(r->size()).c_str() : r.error().to_string().c_str(),
              ran, asks,
              fs::exists(dir / "out" / "quorvex-manifest.json") ? "manifest" : "no-manifest");
  std::_Exit(0);
}

std::size_t receipts_in(const fs::path& rows) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(rows)) n += e.path().extension() == ".json";
  return n;
}

TEST(ThreadShortage, BatchRunsOnTheCallingThreadWhenNoThreadStarts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (Refusal how : {Refusal::DefaultStacks, Refusal::NewTasks}) {
    SCOPED_TRACE(how == Refusal::DefaultStacks ? "stacks too large" : "no new task");
    TempDir dir;
    for (int i = 0; i < 5; ++i) write_text(dir / ("in" + std::to_string(i) + ".png"), "input " + std::to_string(i));
    // Every item on this thread, asked about an interrupt before each; the
    // index and the manifest written here too.
    EXPECT_EXIT(run_refused(dir.path(), how, 0), ::testing::ExitedWithCode(0), "^5 this-thread 6 manifest\n$");
    EXPECT_EQ(receipts_in(dir / "out" / "rows"), 5u);
    EXPECT_EXIT(run_refused(dir.path(), how, 0), ::testing::ExitedWithCode(0), "^5 no-command 6 manifest\n$")
        << "resumed";
  }
}

TEST(ThreadShortage, InterruptStopsTheCallingThreadBetweenItems) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  for (int i = 0; i < 5; ++i) write_text(dir / ("in" + std::to_string(i) + ".png"), "input " + std::to_string(i));
  EXPECT_EXIT(run_refused(dir.path(), Refusal::NewTasks, 3), ::testing::ExitedWithCode(0),
              "^batch interrupted this-thread 3 no-manifest\n$");
  // Two items ran before the third ask stopped the run.
  EXPECT_EQ(receipts_in(dir / "out" / "rows"), 2u);
  EXPECT_FALSE(fs::exists(dir / "out" / "rows.jsonl"));
}

}  // namespace
}  // namespace quorvex
