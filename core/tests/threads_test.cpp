// When the system gives no more threads, or too little address space: the
// data-parallel pool starts none it cannot have and keeps those it started,
// and a batch runs on the threads it gets, the calling one at the least. Each
// case runs in a child process of its own, forked before this process used
// the pool.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <grp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "batch/batch.hpp"
#include "json.hpp"
#include "support/files.hpp"
#include "threads.hpp"

namespace quorvex {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;
using testing::read_text;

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

// Takes every free address but `count` holes of `size` bytes each, apart
// from one another: what is left serves allocations up to that size, and no
// thread whose stack is larger.
void leave_holes(std::size_t count, std::size_t size) {
  constexpr std::size_t kPage = 4096;
  auto* held = static_cast<char*>(
      ::mmap(nullptr, count * (size + kPage), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
  leave_only(0);
  if (held == MAP_FAILED) return;
  for (std::size_t i = 0; i < count; ++i) ::munmap(held + i * (size + kPage), size);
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
// answers EAGAIN, to the calling thread and those it starts, or to every
// thread of the process (`all_threads`).
bool refuse_new_tasks(bool all_threads = false) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  if (all_threads)
    return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) == 0;
  return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// Whether `bytes` of address space can be had at once.
bool fits(std::size_t bytes) {
  void* at = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (at == MAP_FAILED) return false;
  ::munmap(at, bytes);
  return true;
}

// Whether a thread of `stack` bytes starts now.
bool thread_starts(std::size_t stack) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_t id;
  const bool started = pthread_attr_setstacksize(&attr, stack) == 0 &&
                       pthread_create(&id, &attr, [](void*) -> void* { return nullptr; }, nullptr) == 0;
  pthread_attr_destroy(&attr);
  if (started) pthread_join(id, nullptr);
  return started;
}

bool default_thread_starts() {
  try {
    std::thread([] {}).join();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

// How the system is made short of threads: default stacks (which follow the
// stack limit) refused, no new task at all, no room for one thread's stack,
// room for one thread's stack but not for what it needs beside it.
enum class Refusal { DefaultStacks, NewTasks, NoStack, NoReserve };

const char* name(Refusal how) {
  switch (how) {
    case Refusal::DefaultStacks: return "default stacks refused";
    case Refusal::NewTasks: return "no new task";
    case Refusal::NoStack: return "no room for a stack";
    case Refusal::NoReserve: return "no room beside a stack";
  }
  return "";
}

// Makes the refusal and checks that it holds.
bool refuse_new_threads(Refusal how) {
  switch (how) {
    case Refusal::DefaultStacks:
      return refuse_default_stacks() && !default_thread_starts() && thread_starts(threads::kThreadStack);
    case Refusal::NewTasks:
      return refuse_new_tasks() && !default_thread_starts();
    case Refusal::NoStack:
      leave_holes(16, threads::kThreadStack / 2);
      return !thread_starts(threads::kThreadStack);
    case Refusal::NoReserve:
      leave_only(threads::kThreadStack + threads::kReserve / 2);
      return thread_starts(threads::kThreadStack) && !fits(threads::kThreadStack + threads::kReserve);
  }
  return false;
}

// Parallel work as the library does it, with the pool's threads and capped;
// 0 when it ran or the caller's own allocation failed (which fails that
// call, not the process).
int parallel_work() {
  try {
    std::atomic<std::uint64_t> sum{0};
    const auto body = [&](std::size_t first, std::size_t end) {
      std::uint64_t s = 0;
      for (std::size_t i = first; i < end; ++i) s += std::uint64_t(i) * std::uint64_t(i);
      sum += s;
    };
    for (int round = 0; round < 4; ++round) threads::parallel_for(0, 1 << 18, 256, body);
    const threads::Cap cap(2);
    threads::parallel_for(0, 1 << 18, 256, body);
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

// ---------------------------------------------------------------------------
// A batch when no thread can be started

json::Value object(std::initializer_list<std::pair<const char*, json::Value>> members) {
  auto o = json::Value::object();
  for (const auto& [k, v] : members) o.insert(k, v);
  return o;
}

// Runs `count` inputs at concurrency 4; `stop_at` is the ask of
// `interrupted` that answers true (0: none does). Reports what it saw on
// stderr as "<receipts or error> <threads that ran commands> <asks of
// interrupted> <manifest>".
void run_batch(const fs::path& dir, int stop_at, int count = 5) {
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
  for (int i = 0; i < count; ++i) inputs.push_back({dir / ("in" + std::to_string(i) + ".png"), std::nullopt, false, std::nullopt});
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
  write_text(dir / "asks", std::to_string(asks));
  std::fprintf(stderr, "%s %s %d %s\n", r ? std::to_string(r->size()).c_str() : r.error().to_string().c_str(),
              ran, asks,
              fs::exists(dir / "out" / "quorvex-manifest.json") ? "manifest" : "no-manifest");
  std::_Exit(0);
}

// As `run_batch`, with every new thread refused `how`.
void run_refused(const fs::path& dir, Refusal how, int stop_at, int count = 5) {
  if (!refuse_new_threads(how)) {
    std::fputs("threads were not refused\n", stderr);
    std::_Exit(1);
  }
  run_batch(dir, stop_at, count);
}

std::size_t receipts_in(const fs::path& rows) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(rows)) n += e.path().extension() == ".json";
  return n;
}

void write_inputs(const fs::path& dir, int count) {
  for (int i = 0; i < count; ++i) write_text(dir / ("in" + std::to_string(i) + ".png"), "input " + std::to_string(i));
}

// The asks of `interrupted` in a run of `count` items on the calling thread:
// one before each item and one after the last.
int item_asks(int count) { return count + 1; }

TEST(ThreadShortage, BatchRunsOnTheCallingThreadWhenNoThreadStarts) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (Refusal how : {Refusal::NewTasks, Refusal::NoStack, Refusal::NoReserve}) {
    SCOPED_TRACE(name(how));
    if (kSanitized && how != Refusal::NewTasks) continue;  // the sanitizers' shadow memory needs the address space
    TempDir dir;
    write_inputs(dir.path(), 5);
    // Every item on this thread, asked about an interrupt before each; the
    // index and the manifest written here too.
    EXPECT_EXIT(run_refused(dir.path(), how, 0), ::testing::ExitedWithCode(0), "^5 this-thread [0-9]+ manifest\n$");
    EXPECT_EQ(receipts_in(dir / "out" / "rows"), 5u);
    EXPECT_EXIT(run_refused(dir.path(), how, 0), ::testing::ExitedWithCode(0), "^5 no-command [0-9]+ manifest\n$")
        << "resumed";
  }
}

TEST(ThreadShortage, BatchThreadsDoNotFollowTheStackLimit) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  write_inputs(dir.path(), 5);
  // No thread of the default stack starts; the batch's own threads, whose
  // stack is fixed, do.
  EXPECT_EXIT(run_refused(dir.path(), Refusal::DefaultStacks, 0), ::testing::ExitedWithCode(0),
              "^5 other-threads [0-9]+ manifest\n$");
  EXPECT_EQ(receipts_in(dir / "out" / "rows"), 5u);
}

TEST(ThreadShortage, InterruptStopsTheCallingThreadBetweenItems) {
  GTEST_FLAG_SET(death_test_style, "fast");
  TempDir dir;
  write_inputs(dir.path(), 5);
  EXPECT_EXIT(run_refused(dir.path(), Refusal::NewTasks, 3), ::testing::ExitedWithCode(0),
              "^batch interrupted this-thread 3 no-manifest\n$");
  // Two items ran before the third ask stopped the run.
  EXPECT_EQ(receipts_in(dir / "out" / "rows"), 2u);
  EXPECT_FALSE(fs::exists(dir / "out" / "rows.jsonl"));
}

TEST(ThreadShortage, InterruptIsAnsweredWhileTheReceiptsAreReadBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr int kItems = 40;
  TempDir dir;
  write_inputs(dir.path(), kItems);
  EXPECT_EXIT(run_refused(dir.path(), Refusal::NewTasks, 0, kItems), ::testing::ExitedWithCode(0),
              "^40 this-thread [0-9]+ manifest\n$");
  const int asks = std::stoi(read_text(dir / "asks"));
  // Once the items are done the receipts are read back, for the index and
  // then as the run's values, asked about an interrupt before every few.
  const int readback = asks - item_asks(kItems);
  EXPECT_GE(readback, 2 * kItems / 16);
  for (int stop = item_asks(kItems) + 1; stop <= asks; ++stop) {
    SCOPED_TRACE(stop);
    fs::remove(dir / "out" / "rows.jsonl");
    fs::remove(dir / "out" / "quorvex-manifest.json");
    // The items' receipts are reused; an interrupt flagged at any ask of the
    // readback ends the run as one flagged between items does.
    EXPECT_EXIT(run_refused(dir.path(), Refusal::NewTasks, stop, kItems), ::testing::ExitedWithCode(0),
                "^batch interrupted no-command " + std::to_string(stop) + " (no-)?manifest\n$");
    EXPECT_EQ(receipts_in(dir / "out" / "rows"), std::size_t(kItems));
    if (stop == item_asks(kItems) + 1) {
      // Stopped before any receipt was read: no index, no manifest.
      EXPECT_FALSE(fs::exists(dir / "out" / "rows.jsonl"));
      EXPECT_FALSE(fs::exists(dir / "out" / "quorvex-manifest.json"));
    }
  }
}

// The calling thread's tasks, by their ids.
std::set<pid_t> tasks() {
  std::set<pid_t> ids;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) ids.insert(pid_t(std::stoi(e.path().filename())));
  return ids;
}

// The threads the pool wants: one fewer than the CPUs the process may use.
std::size_t pool_wants() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return std::size_t(std::max(CPU_COUNT(&set), 1) - 1);
}

// Waits until an ended thread's task has left the process.
void wait_gone(pid_t task) {
  while (fs::exists("/proc/self/task/" + std::to_string(task))) std::this_thread::yield();
}

TEST(ThreadShortage, PoolWorkersOutliveTheThreadThatStartedThem) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        std::set<pid_t> workers;
        pid_t first_task = 0;
        // The first parallel work of the process, on a thread that then ends.
        std::thread first([&] {
          threads::prepare();
          if (parallel_work() != 0) std::_Exit(2);
          first_task = pid_t(::gettid());
          workers = tasks();
        });
        first.join();
        wait_gone(first_task);
        workers.erase(first_task);
        workers.erase(::getpid());
        if (workers.size() != pool_wants()) std::_Exit(3);
        // No room for another thread: the pool's work runs on the workers it
        // has, which are all still there.
        leave_only(1 << 20);
        const int status = parallel_work();
        const std::set<pid_t> now = tasks();
        std::_Exit(status != 0 ? status : std::includes(now.begin(), now.end(), workers.begin(), workers.end()) ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadShortage, ThreadIsMadeReadyOnlyWithRoomToSpare) {
  if (kSanitized) GTEST_SKIP() << "the sanitizers' shadow memory needs the address space";
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        if (!threads::ready_this_thread()) std::_Exit(2);
        leave_only(threads::kReserve / 2);
        // Once ready, a thread stays so and asks for no room.
        if (!threads::ready_this_thread()) std::_Exit(3);
        // A new thread is not made ready without its reserve, and the
        // module's threads do not start.
        bool ready = true;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, std::size_t{256} << 10);
        pthread_t id;
        if (pthread_create(&id, &attr, [](void* ready) -> void* {
              *static_cast<bool*>(ready) = threads::ready_this_thread();
              return nullptr;
            }, &ready) != 0)
          std::_Exit(4);
        pthread_join(id, nullptr);
        bool ran = false;
        const bool started = threads::Thread::start([&] { ran = true; }).started();
        std::_Exit(ready ? 5 : started || ran ? 6 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadShortage, ThreadRunsItsWorkAndHandsBackWhatItThrew) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // In a child: the threads' stacks, kept for reuse, would serve the others.
  EXPECT_EXIT(
      {
        int ran = 0;
        threads::Thread thread = threads::Thread::start([&] { ++ran; });
        if (!thread.started() || thread.join() != nullptr || ran != 1) std::_Exit(2);
        threads::Thread failing = threads::Thread::start([] { throw std::runtime_error("failed on its thread"); });
        if (!failing.started()) std::_Exit(3);
        try {
          std::rethrow_exception(failing.join());
        } catch (const std::runtime_error& e) {
          std::fprintf(stderr, "%s\n", e.what());
        }
        std::_Exit(threads::Thread().started() ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "^failed on its thread\n$");
}

// Runs the rest of this child process as a user of its own that may have
// `extra` tasks besides those the process has now; threads count as tasks.
// The user's files in `dir` are made writable first.
bool limit_tasks(const fs::path& dir, int extra) {
  constexpr uid_t kUser = 61873;  // a user no process runs as
  ::chmod(dir.c_str(), 0777);
  for (const auto& e : fs::recursive_directory_iterator(dir)) ::chmod(e.path().c_str(), 0777);
  if (::setgroups(0, nullptr) != 0 || ::setgid(kUser) != 0 || ::setuid(kUser) != 0) return false;
  const rlim_t limit = rlim_t(tasks().size()) + rlim_t(extra);
  const rlimit tasks_limit{limit, limit};
  return ::setrlimit(RLIMIT_NPROC, &tasks_limit) == 0;
}

TEST(ThreadShortage, BatchRunsUnderALimitOnTasks) {
  if (::geteuid() != 0) GTEST_SKIP() << "a limit on tasks binds only users other than root";
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    bool pool_first;  // the pool settled before the limit
    int extra;
    const char* expected;
  };
  // Settled under the limit, the pool takes the tasks it finds for as many
  // workers as it would have (one fewer than the CPUs it may use); the batch
  // has a thread of its own only when some are left over.
  for (const Case& c : {Case{true, 0, "5 this-thread [0-9]+ manifest\n$"},
                        Case{true, 1, "5 other-threads [0-9]+ manifest\n$"},
                        Case{true, 3, "5 other-threads [0-9]+ manifest\n$"},
                        Case{false, 2, pool_wants() >= 2 ? "5 this-thread [0-9]+ manifest\n$"
                                                       : "5 other-threads [0-9]+ manifest\n$"}}) {
    SCOPED_TRACE(std::to_string(c.extra) + (c.pool_first ? " beside the pool" : " shared with the pool"));
    // The other user must reach the folder: /tmp, not a temporary folder
    // set below a home only its owner can search.
    TempDir dir("/tmp");
    write_inputs(dir.path(), 5);
    EXPECT_EXIT(
        {
          if (c.pool_first) threads::prepare();
          if (!limit_tasks(dir.path(), c.extra)) std::_Exit(1);
          threads::prepare();
          if (parallel_work() != 0) std::_Exit(2);
          run_batch(dir.path(), 0);
        },
        ::testing::ExitedWithCode(0), c.expected);
    EXPECT_EQ(receipts_in(dir / "out" / "rows"), 5u);
  }
}

// Parallel work of every kind the library runs, nested: loops, side by side
// calls, task groups (with tasks that add tasks), reductions. 0 when every
// part gave its sum.
int every_kind_of_parallel_work() {
  std::atomic<int> failed{0};
  const auto sum = [&](int n) {
    std::atomic<std::uint64_t> total{0};
    threads::parallel_for(0, std::size_t(n), 16, [&](std::size_t first, std::size_t end) {
      std::uint64_t s = 0;
      for (std::size_t i = first; i < end; ++i) s += std::uint64_t(i);
      total += s;
    });
    if (total != std::uint64_t(n) * std::uint64_t(n - 1) / 2) ++failed;
  };
  threads::parallel_invoke([&] { sum(1 << 14); },
                           [&] { threads::parallel_invoke([&] { sum(1 << 12); }, [&] { sum(1 << 13); }); },
                           [&] {
                             threads::TaskGroup group;
                             for (int i = 0; i < 8; ++i)
                               group.run([&] {
                                 sum(1 << 10);
                                 group.run([&] { sum(1 << 9); });
                               });
                             group.wait();
                           });
  const std::uint64_t total = threads::parallel_reduce(
      0, 64, 1, std::uint64_t{0},
      [](std::size_t first, std::size_t end, std::uint64_t acc) {
        for (std::size_t i = first; i < end; ++i) acc += std::uint64_t(i) * 2;
        return acc;
      },
      [](std::uint64_t a, std::uint64_t b) { return a + b; });
  if (total != 64 * 63) ++failed;
  sum(1 << 14);
  return failed.load();
}

// Many callers at once, each running nested work of every kind, round after
// round: every sum is right and every call ends.
TEST(ThreadPool, EveryKindOfWorkFromManyCallersAtOnce) {
  std::atomic<int> failed{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i)
    callers.emplace_back([&] {
      for (int round = 0; round < 6; ++round) failed += every_kind_of_parallel_work();
    });
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failed.load(), 0);
}

// Work started ahead in a task group and waited for later, inside other
// parallel work, as each pair of a compare run starts its diagnosis's
// measurements before its comparison and takes them in one of the diagnosis's
// side by side calls. A thread waiting for one pair's group must not take up
// another pair's work, which may wait in turn for a group whose task sits
// below it on the waiting thread's stack: every round ends, every sum right.
TEST(ThreadPool, WorkStartedAheadIsTakenInsideOtherWork) {
  std::atomic<int> failed{0};
  const auto sum = [&](std::size_t n) {
    std::atomic<std::uint64_t> total{0};
    threads::parallel_for(0, n, 8, [&](std::size_t first, std::size_t end) {
      std::uint64_t s = 0;
      for (std::size_t i = first; i < end; ++i) s += std::uint64_t(i);
      total += s;
    });
    if (total != std::uint64_t(n) * std::uint64_t(n - 1) / 2) ++failed;
  };
  for (int round = 0; round < 40; ++round) {
    threads::parallel_for_each(0, 48, [&](std::size_t pair) {
      threads::TaskGroup ahead;
      ahead.run([&] { threads::parallel_invoke([&] { sum(1 << 10); }, [&] { sum(1 << 11); }); });
      sum(1 << 12);  // the comparison
      threads::parallel_invoke([&] { sum(1 << 9); },
                               [&] {
                                 ahead.wait();
                                 sum(std::size_t(1) << (8 + pair % 3));
                               });
    });
  }
  EXPECT_EQ(failed.load(), 0);
}

// What a piece throws reaches the caller once every piece that started has
// ended; the pieces not yet started are skipped, and the pool serves the
// next call as before.
TEST(ThreadPool, FirstExceptionReachesTheCaller) {
  struct Thrown : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> ran{0};
    EXPECT_THROW(threads::parallel_for_each(0, 256,
                                            [&](std::size_t i) {
                                              ++ran;
                                              if (i == 17) throw Thrown("piece 17");
                                            }),
                 Thrown);
    EXPECT_GE(ran.load(), 1);
    EXPECT_THROW(threads::parallel_invoke([] {}, [] { throw Thrown("second"); }, [] {}), Thrown);
    threads::TaskGroup group;
    for (int i = 0; i < 4; ++i) group.run([i] {
        if (i == 2) throw Thrown("task 2");
      });
    EXPECT_THROW(group.wait(), Thrown);
    // A waited group is empty and takes new tasks.
    std::atomic<int> later{0};
    group.run([&] { ++later; });
    group.wait();
    EXPECT_EQ(later.load(), 1);
  }
  EXPECT_EQ(every_kind_of_parallel_work(), 0);
}

// Ranges cover [begin, end) once each, at least a grain long, whatever the
// cap; a reduction folds its ranges in their order.
TEST(ThreadPool, RangesCoverEachIndexOnce) {
  struct Case {
    std::size_t begin, end, grain;
    int cap;
  };
  for (const Case& c : {Case{0, 0, 1, 0}, Case{5, 6, 1, 0}, Case{0, 1000, 1, 0}, Case{3, 1003, 64, 0},
                        Case{0, 100, 1000, 0}, Case{0, 1000, 7, 1}, Case{0, 1000, 7, 2}, Case{10, 20000, 3, 0}}) {
    SCOPED_TRACE(std::to_string(c.begin) + ".." + std::to_string(c.end) + " grain " + std::to_string(c.grain));
    std::optional<threads::Cap> cap;
    if (c.cap > 0) cap.emplace(c.cap);
    std::vector<std::atomic<int>> seen(c.end);
    std::atomic<bool> short_range{false};
    threads::parallel_for(c.begin, c.end, c.grain, [&](std::size_t first, std::size_t end) {
      if (end - first < c.grain && end - first != c.end - c.begin) short_range = true;
      for (std::size_t i = first; i < end; ++i) ++seen[i];
    });
    for (std::size_t i = 0; i < c.end; ++i) ASSERT_EQ(seen[i].load(), i >= c.begin ? 1 : 0) << i;
    EXPECT_FALSE(short_range.load());
    const std::string joined = threads::parallel_reduce(
        c.begin, c.end, c.grain, std::string(),
        [](std::size_t first, std::size_t end, std::string acc) {
          for (std::size_t i = first; i < end; ++i) acc += char('a' + i % 26);
          return acc;
        },
        [](std::string a, std::string b) { return a + b; });
    std::string want;
    for (std::size_t i = c.begin; i < c.end; ++i) want += char('a' + i % 26);
    EXPECT_EQ(joined, want);
  }
}

TEST(ThreadShortage, PoolThreadsShareTheWorkOfEveryCaller) {
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT(
      {
        threads::prepare();
        const int members = int(tasks().size()) - 1;
        if (threads::concurrency() != members + 1) std::_Exit(2);
        // One piece for each thread that shares the work, each held until
        // all have come: only the pool's threads and the caller together can
        // hold them all at once.
        int pieces = 0;
        std::set<pid_t> ran_on;
        std::mutex mutex;
        std::condition_variable all_in;
        pieces = threads::concurrency();
        threads::parallel_for_each(0, std::size_t(pieces), [&](std::size_t) {
          std::unique_lock<std::mutex> lock(mutex);
          ran_on.insert(pid_t(::gettid()));
          all_in.notify_all();
          // Bounded only so that a fault ends the test rather than holding
          // it: the outcome is the count below.
          all_in.wait_for(lock, std::chrono::minutes(2), [&] { return int(ran_on.size()) == pieces; });
        });
        std::_Exit(pieces != members + 1 ? 3 : int(ran_on.size()) != pieces ? 4 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadShortage, NoThreadIsStartedAfterThePoolIsSettled) {
  GTEST_FLAG_SET(death_test_style, "fast");
  constexpr int kCallers = 24;
  EXPECT_EXIT(
      {
        threads::prepare();
        const std::set<pid_t> pool = tasks();
        // More callers than the pool has threads, waiting at a gate while
        // every new thread is refused; then they all run parallel work at
        // once, round after round. Any thread started for it now fails,
        // which oneTBB answers by ending the process.
        std::mutex gate;
        gate.lock();
        std::atomic<int> failed{0};
        std::vector<std::thread> callers;
        for (int i = 0; i < kCallers; ++i)
          callers.emplace_back([&] {
            gate.lock();
            gate.unlock();
            for (int round = 0; round < 40; ++round) failed += every_kind_of_parallel_work();
          });
        const std::set<pid_t> before = tasks();
        if (!refuse_new_tasks(true) || default_thread_starts()) std::_Exit(5);
        gate.unlock();
        for (std::thread& caller : callers) caller.join();
        const std::set<pid_t> after = tasks();
        // Nothing started, the pool's threads stayed.
        const bool same = std::includes(before.begin(), before.end(), after.begin(), after.end()) &&
                          std::includes(after.begin(), after.end(), pool.begin(), pool.end());
        // No normal exit: the leak checker of the sanitizers needs a thread
        // of its own then.
        std::_Exit(failed != 0 ? 2 : same ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadShortage, ExitWithWorkInFlightEndsWithTheHostsStatus) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (int status : {0, 3}) {
    EXPECT_EXIT(
        {
          threads::prepare();
          // Callers that never stop, each past its first round: the process
          // ends while they and the pool's threads work, and nothing they use
          // is taken from under them.
          std::atomic<int> failed{0};
          std::atomic<int> rounds{0};
          for (int i = 0; i < 8; ++i)
            std::thread([&] {
              for (;;) {
                failed += every_kind_of_parallel_work();
                ++rounds;
              }
            }).detach();
          while (rounds.load() < 8) std::this_thread::yield();
          std::exit(failed != 0 ? 2 : status);
        },
        ::testing::ExitedWithCode(status), "");
  }
}

TEST(ThreadShortage, ForkedChildRunsWithoutThePoolAndEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child's work on its main thread, on a thread of the module's own,
  // and on a thread the child starts itself.
  enum class On { Main, ModuleThread, HostThread };
  for (On on : {On::Main, On::ModuleThread, On::HostThread}) {
    SCOPED_TRACE(int(on));
    EXPECT_EXIT(
        {
          threads::prepare();
          if (every_kind_of_parallel_work() != 0) std::_Exit(6);
          const pid_t child = ::fork();
          if (child == 0) {
            // None of the pool's threads came along: the work runs on the
            // thread that calls it, alone, and a normal exit waits for none.
            std::atomic<int> failed{0};
            const auto work = [&] {
              for (int round = 0; round < 4; ++round) failed += every_kind_of_parallel_work();
            };
            if (on == On::Main) {
              work();
            } else if (on == On::ModuleThread) {
              threads::Thread thread = threads::Thread::start(work);
              if (!thread.started()) std::exit(7);
              thread.join();
            } else {
              std::thread(work).join();
            }
            std::exit(failed != 0 ? 2 : threads::concurrency() != 1 ? 3 : !threads::forked() ? 8 : 0);
          }
          int status = 0;
          if (child < 0 || ::waitpid(child, &status, 0) != child) std::_Exit(4);
          std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 5);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace quorvex
