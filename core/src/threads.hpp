#pragma once
// The threads of the module: the shared data-parallel pool with the loops,
// reductions and task groups every other module runs its parallel work
// through, and the module's own threads.
//
// The module lives in someone else's process, so the pool is made to
// survive what hosts do:
// - Its threads are started once (`prepare`), each with a fixed stack and
//   made ready before it takes work; nothing starts a thread for the pool
//   afterwards, so a later shortage of threads or address space cannot reach
//   it. Parallel work that finds no pool runs on its calling thread alone.
// - A child forked after the pool was settled has none of its threads: its
//   parallel work runs on the thread that calls it, whichever thread that is,
//   and never touches the state the child copied.
// - At exit nothing is joined or destroyed: the pool and its threads are
//   kept for the life of the process, so work still in flight on a host's
//   thread finds everything it uses.
// - Its size follows what the host allows: the CPU mask and the CPU quota of
//   the process's cgroup.
//
// A thread waiting for its parallel work takes only tasks of that work (and
// of the work nested in it), never another caller's, which may wait for what
// the waiting one holds.
//
// A thread that throws needs the runtime's per-thread state (the C++
// runtime's exception globals, the thread-local data of every library loaded
// beside the module), which the C library allocates on first use and ends the
// process for when it cannot. Every thread that takes the module's work has
// it in place first (`ready_this_thread`), so that a later shortage fails the
// work, never the process.

#include <cxxabi.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "function_ref.hpp"

namespace quorvex::threads {

// The stack of each of the pool's threads, fixed so that it never follows
// the process's stack limit.
inline constexpr std::size_t kWorkerStack = std::size_t{4} << 20;
// The stack of every thread the module starts itself (the batch's workers,
// its manifest and digest threads, compare_maps's worker): fixed, so that it
// never follows the process's stack limit.
inline constexpr std::size_t kThreadStack = std::size_t{8} << 20;

// Address space kept free by every thread started here: running threads
// still allocate (their heaps, the thread-local data of the libraries they
// call, which the C library ends the process for when it cannot have it).
inline constexpr std::size_t kReserve = std::size_t{128} << 20;

// Settles the pool once per process; later calls return at once. Starts as
// many threads as the CPUs the process may use (its mask and its cgroup's
// quota) less the caller, as far as the system gives them now. Parallel work
// settles it on first use too; call it before starting threads of one's own,
// so that the pool is counted first. Never throws: a step that fails leaves
// parallel work on the threads that call it.
void prepare() noexcept;

// How many threads share one call's parallel work: the pool's threads and
// the caller, within a `Cap`; 1 without a pool (a forked child, a pool that
// got no thread).
int concurrency() noexcept;

// Whether the calling process is a child forked after the pool was settled.
bool forked() noexcept;

// Limits, while it lives, every call's parallel work to `threads` threads
// (the caller among them), for measurements at a fixed parallelism. Process
// wide; caps do not nest.
class Cap {
 public:
  explicit Cap(int threads) noexcept;
  ~Cap();
  Cap(const Cap&) = delete;
  Cap& operator=(const Cap&) = delete;

 private:
  int previous_;
};

// ---------------------------------------------------------------------------
// Parallel work

// Calls body(first, end) for disjoint ranges that cover [begin, end), each
// at least `grain` long but the whole when it is shorter, on the pool's
// threads and the caller. Answers once every range ran; rethrows the first
// exception a range threw (the ranges not yet started then do not run).
void parallel_for(std::size_t begin, std::size_t end, std::size_t grain,
                  FunctionRef<void(std::size_t, std::size_t)> body);

// Calls body(i) for every i in [begin, end), as parallel_for with a grain of 1.
template <class F>
void parallel_for_each(std::size_t begin, std::size_t end, F&& body) {
  parallel_for(begin, end, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t i = first; i < last; ++i) body(i);
  });
}

// Runs `tasks` side by side; answers when all ran, rethrowing the first
// exception one threw.
void invoke_all(const FunctionRef<void()>* tasks, std::size_t count);

template <class... F>
void parallel_invoke(F&&... tasks) {
  const std::array<FunctionRef<void()>, sizeof...(F)> refs{FunctionRef<void()>(tasks)...};
  invoke_all(refs.data(), refs.size());
}

// Reduces [begin, end): body(first, end, identity) gives each range's value,
// and `join` folds them in the order of their ranges, so that the result does
// not depend on how the work was shared.
template <class T, class Body, class Join>
T parallel_reduce(std::size_t begin, std::size_t end, std::size_t grain, T identity, Body&& body, Join&& join) {
  std::vector<std::pair<std::size_t, T>> parts;
  std::mutex mutex;
  parallel_for(begin, end, grain, [&](std::size_t first, std::size_t last) {
    T value = body(first, last, identity);
    const std::lock_guard<std::mutex> guard(mutex);
    parts.emplace_back(first, std::move(value));
  });
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  T total = identity;
  for (auto& part : parts) total = join(std::move(total), std::move(part.second));
  return total;
}

// Tasks started one by one and waited for together. `run` answers at once;
// the task runs on one of the pool's threads, or in `wait` (always so
// without a pool). `wait` runs what no thread took yet and answers when all
// ran, rethrowing the first exception a task threw. Destroying a group waits
// for its tasks.
class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void run(std::function<void()> task);
  void wait();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// ---------------------------------------------------------------------------
// Threads of the module's own

// Whether a thread of `kThreadStack` bytes would leave `kReserve` of the
// address space free. A thread may still fail to start when this holds.
bool room_for_thread() noexcept;

// Puts in place on the calling thread what it needs to report a failure: the
// thread-local data of every module loaded now, the C++ runtime's exception
// globals, one exception thrown and caught. False, with nothing touched, when
// `kReserve` of the address space or a first allocation cannot be had: the
// thread should then take no work. Cheap once it held on a thread.
bool ready_this_thread() noexcept;

// A thread of the module's own, with a stack of `kThreadStack` bytes, joined
// when it is destroyed. It takes its work only once it is ready
// (`ready_this_thread`); when it cannot be had (no room for it, the system
// gives none, it could not be made ready) it is not started, and the caller
// does the work itself.
class Thread {
 public:
  Thread() noexcept;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread();

  // Starts `work` on a new thread, or answers a thread not started; never
  // throws.
  template <class F>
  static Thread start(F&& work) noexcept {
    try {
      return start_function(std::function<void()>(std::forward<F>(work)));
    } catch (...) {
      return Thread();
    }
  }

  bool started() const noexcept { return state_ != nullptr; }

  // Waits for the work to end (at once when not started or joined before);
  // answers what the work threw, if anything.
  std::exception_ptr join() noexcept;

  struct State;

 private:
  static Thread start_function(std::function<void()> work) noexcept;
  std::unique_ptr<State> state_;
};

// The C library ends a thread that a host stops (pthread_exit, a
// cancellation) by unwinding its stack with this exception, which must not
// be swallowed: every `catch (...)` that can meet it rethrows it first.
using ForcedUnwind = abi::__forced_unwind;

}  // namespace quorvex::threads
