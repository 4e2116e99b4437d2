#pragma once
// What the shared data-parallel pool (oneTBB) may start, settled before it
// starts anything.
//
// oneTBB starts its workers lazily, each on the first demand that finds too
// few, and a worker it cannot start ends the process: the failure is thrown
// from a worker thread, or from inside a spawn whose state it leaves broken.
// `prepare` therefore fixes the workers' stack size, counts how many threads
// of that size the system gives right now, caps the pool at that many workers
// and has them all started at once. The pool never starts a thread after
// that, so a later shortage of threads or address space cannot reach it.

#include <cstddef>

namespace quorvex::threads {

// The stack of each pool worker: oneTBB's own default on 64-bit systems,
// fixed here so that it never follows the process's stack limit.
inline constexpr std::size_t kWorkerStack = std::size_t{4} << 20;

// The stack of every thread the module starts itself (the batch's workers,
// its manifest and digest threads, compare_maps's worker): fixed, so that it
// never follows the process's stack limit.
inline constexpr std::size_t kThreadStack = std::size_t{8} << 20;

// Settles the pool once per process; later calls return at once. Call it
// before the first parallel algorithm and before starting threads of one's
// own. Never throws: a step that fails leaves the pool as it was.
void prepare() noexcept;

// Address space kept free by every thread started here: running threads
// still allocate (their heaps, the thread-local data of the libraries they
// call, which the C library ends the process for when it cannot have it).
inline constexpr std::size_t kReserve = std::size_t{128} << 20;

// How many threads of `stack` bytes the system gives at once, besides the
// caller, up to `wanted`, with `kReserve` left beside them: each is started
// and kept waiting until the last one was asked for, then all end and are
// joined.
std::size_t startable(std::size_t wanted, std::size_t stack) noexcept;

// Whether a thread started without a stack size of its own (std::thread's,
// whose stack follows the process's stack limit) would leave `kReserve` of
// the address space free. A thread may still fail to start when this holds.
bool room_for_thread() noexcept;

}  // namespace quorvex::threads
