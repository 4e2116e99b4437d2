#pragma once
// The threads of the module: what the shared data-parallel pool (oneTBB) may
// start, settled before it starts anything, and the module's own threads.
//
// oneTBB starts its workers lazily, on any demand that finds none asleep
// (also while its idle ones are on their way to sleep), and a worker it
// cannot start ends the process. `prepare` therefore allows oneTBB no worker
// of its own at all, and starts the pool's threads itself, once: as many as
// the system gives right now (`startable`), each with a fixed stack, made
// ready, and waiting in one arena for the rest of the process, where they
// take the tasks that every thread running in it (`run_in_pool`) spawns.
// Nothing starts a thread for the pool after that, so a later shortage of
// threads or address space cannot reach it; parallel work outside the pool
// runs on its calling thread alone.
//
// A thread that throws needs the runtime's per-thread state (the C++
// runtime's exception globals, the thread-local data of every library loaded
// beside the module), which the C library allocates on first use and ends the
// process for when it cannot. Every thread that takes the module's work has
// it in place first (`ready_this_thread`), so that a later shortage fails the
// work, never the process.

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "function_ref.hpp"

namespace quorvex::threads {

// The stack of each of the pool's threads: oneTBB's own default for its
// workers on 64-bit systems, fixed so that it never follows the process's
// stack limit.
inline constexpr std::size_t kWorkerStack = std::size_t{4} << 20;
// The stack of every thread the module starts itself (the batch's workers,
// its manifest and digest threads, compare_maps's worker): fixed, so that it
// never follows the process's stack limit.
inline constexpr std::size_t kThreadStack = std::size_t{8} << 20;

// Settles the pool once per process; later calls return at once. Call it
// before the first parallel algorithm and before starting threads of one's
// own. Never throws: a step that fails leaves parallel work on the threads
// that call it.
void prepare() noexcept;

// Runs `work` on the calling thread inside the pool, so that the pool's
// threads share the parallel work it spawns; the calling thread itself takes
// only tasks of its own work meanwhile. Outside the pool (before `prepare`,
// or when as many threads as it has room for are in it already) the work runs
// all the same, its parallel parts on the calling thread alone. Answers what
// `work` throws.
void run_in_pool(FunctionRef<void()> work);

// How many threads share one call's parallel work on the calling thread: the
// pool's threads and the caller inside the pool, the caller alone outside it
// once the pool is settled; before that, what oneTBB may run (its arena's
// concurrency within the parallelism cap).
int concurrency() noexcept;

// Address space kept free by every thread started here: running threads
// still allocate (their heaps, the thread-local data of the libraries they
// call, which the C library ends the process for when it cannot have it).
inline constexpr std::size_t kReserve = std::size_t{128} << 20;

// How many threads of `stack` bytes the system gives at once, besides the
// caller, up to `wanted`, with `kReserve` left beside them: each is started
// and kept waiting until the last one was asked for, then all end, are
// joined, and no longer count against a limit on tasks.
std::size_t startable(std::size_t wanted, std::size_t stack) noexcept;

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
// (`ready_this_thread`), and runs it inside the pool (`run_in_pool`); when it
// cannot be had (no room for it, the system gives none, it could not be made
// ready) it is not started, and the caller does the work itself.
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

}  // namespace quorvex::threads
