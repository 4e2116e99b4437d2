#include "threads.hpp"

#include "limits.hpp"

#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>

// The ELF thread-local storage ABI's entry point: the calling thread's block of
// a module's thread-local data, allocated on first use.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace quorvex::threads {
namespace detail {

// ---------------------------------------------------------------------------
// The pool's work
//
// A parallel call is a job: a number of pieces that any thread may claim
// one at a time. The caller publishes it in the pool's list, claims pieces
// itself until none is left, and then waits for the pieces others claimed.
// The pool's threads take pieces of the newest job that has some left. A
// thread waiting for its job takes pieces only of the jobs nested in it (at
// any depth, published on any thread while a piece of it runs), never of a
// job beside it: work beside it may wait for something that sits below the
// waiting one on its own stack, and neither would ever end. A task group
// counts as nested in the job whose piece first ran a task into it.
//
// A job lives on its caller's stack. A thread touches it only while holding
// the pool's list lock and finding it listed, or while it holds a piece it
// has not finished; the caller returns only once the job is unlisted and
// its last piece was counted finished.

// Pauses a spinning thread briefly.
inline void pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// The lock of the pool's list: held for a few instructions at a time by
// every thread that starts or ends a piece, where a sleeping mutex would
// hand the list from thread to thread through the kernel. A thread that
// finds it held spins a little, then gives its processor away.
class ListLock {
 public:
  void lock() noexcept {
    for (;;) {
      if (!held_.exchange(true, std::memory_order_acquire)) return;
      for (int round = 0; held_.load(std::memory_order_relaxed); ++round) {
        if (round < 64) pause();
        else ::sched_yield();
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

// A piece of a job: the items [first, last) of a range, or one call or task.
struct Piece {
  std::size_t first = 0, last = 0;
  std::size_t size() const { return last - first; }
};

struct Job {
  // Claims a piece: false when none is left. Called under the list lock by
  // the pool's threads (while listed) and without it by the caller.
  virtual bool claim(Piece& piece) = 0;
  virtual void run(const Piece& piece) = 0;
  // Whether the job may have pieces left to claim.
  virtual bool open() const = 0;

  // The job whose piece published this one; null for work of no job. It
  // outlives this job: the piece ends only after this job is finished.
  const Job* parent = nullptr;
  // The pool's threads that may take pieces of it at once, and those that do.
  int helpers_allowed = 0;
  int helpers = 0;
  Job* prev = nullptr;
  Job* next = nullptr;
  bool listed = false;

  std::mutex mutex;
  std::condition_variable finished;
  // Items (of a range; calls, tasks) claimed or to claim, not yet finished.
  // The one who counts the last says so under `mutex`; `counting` holds the threads inside
  // `count_finished`, which the caller waits out before the job goes.
  std::atomic<std::size_t> left{0};
  std::atomic<int> counting{0};
  std::exception_ptr error;
  std::atomic<bool> failed{false};

 protected:
  ~Job() = default;
};

struct Pool {
  ListLock list;  // guards `newest`, the jobs' links and their helpers
  Job* newest = nullptr;
  // Counts the jobs and tasks listed, read without the lock by threads that
  // look for work before they sleep.
  std::atomic<std::uint64_t> listed{0};
  // The pool's threads asleep, or on their way to sleep, on `work`.
  std::atomic<int> idle{0};
  std::mutex sleep;
  std::condition_variable work;
  int members = 0;
};

}  // namespace detail

namespace {

using detail::Job;
using detail::Piece;
using detail::Pool;
using detail::ListLock;
using detail::pause;

// Kept for the life of the process, also while its static objects are
// destroyed: never deleted, so that work still running at exit, on a host's
// thread or the pool's, finds it.
std::atomic<Pool*> pool{nullptr};
// The pool as settled, kept here also where `pool` no longer offers it (a
// forked child, a pool that got no thread).
std::atomic<Pool*> kept_pool{nullptr};
std::atomic<bool> settled{false};
std::atomic<bool> forked_child{false};
// The threads that share one call's work: the pool's and the caller.
std::atomic<int> sharing{1};
// A cap on that; 0 for none.
std::atomic<int> cap{0};

// The job whose piece the calling thread runs now; null outside any.
thread_local const Job* current_job = nullptr;

// Whether `job` is `awaited` or nested in it.
bool nested_in(const Job* job, const Job* awaited) {
  for (; job != nullptr; job = job->parent)
    if (job == awaited) return true;
  return false;
}

void link(Pool& p, Job& job) {
  job.next = p.newest;
  job.prev = nullptr;
  if (p.newest != nullptr) p.newest->prev = &job;
  p.newest = &job;
  job.listed = true;
  p.listed.fetch_add(1);
}

void unlink(Pool& p, Job& job) {
  if (!job.listed) return;
  if (job.prev != nullptr) job.prev->next = job.next;
  else p.newest = job.next;
  if (job.next != nullptr) job.next->prev = job.prev;
  job.prev = job.next = nullptr;
  job.listed = false;
}

// Runs one piece; the first exception is kept and the pieces after it are
// skipped. The piece still counts as held.
void execute(Job& job, const Piece& piece) {
  if (job.failed.load(std::memory_order_relaxed)) return;
  const Job* outer = current_job;
  current_job = &job;
  try {
    job.run(piece);
  } catch (const ForcedUnwind&) {
    // Only the caller's own thread can be ended so: its piece is counted,
    // and it waits for the others (`finish`) while the unwind goes on.
    current_job = outer;
    job.failed.store(true);
    throw;
  } catch (...) {
    const std::lock_guard<std::mutex> guard(job.mutex);
    if (!job.error) job.error = std::current_exception();
    job.failed.store(true);
  }
  current_job = outer;
}

// Counts a held piece finished; the job may be gone after it.
void count_finished(Job& job, const Piece& piece) {
  job.counting.fetch_add(1, std::memory_order_acquire);
  if (job.left.fetch_sub(piece.size(), std::memory_order_acq_rel) == piece.size()) {
    const std::lock_guard<std::mutex> guard(job.mutex);
    job.finished.notify_all();
  }
  job.counting.fetch_sub(1, std::memory_order_release);
}

void run_piece(Job& job, const Piece& piece) {
  try {
    execute(job, piece);
  } catch (const ForcedUnwind&) {
    count_finished(job, piece);
    throw;
  }
  count_finished(job, piece);
}

// The newest listed job that a thread waiting for `awaited` (null: for
// nothing) may take a piece of, and the piece; under the pool's list lock.
// Jobs found without pieces are unlisted.
Job* take(Pool& p, const Job* awaited, bool helper, Piece& piece) {
  for (Job* job = p.newest; job != nullptr;) {
    Job* const older = job->next;
    if (!job->open()) {
      unlink(p, *job);
    } else if ((awaited == nullptr || nested_in(job, awaited)) &&
               (!helper || job->helpers < job->helpers_allowed) && job->claim(piece)) {
      if (helper) ++job->helpers;
      return job;
    }
    job = older;
  }
  return nullptr;
}

// Waits a little, without sleeping, until `done` holds: parallel calls
// often come one right after another (the passes over an image), and a
// thread put to sleep between them takes longer to wake than the wait.
constexpr int kSpinRounds = 40000;

template <class Done>
bool spin_until(Done&& done) {
  for (int round = 0; round < kSpinRounds; ++round) {
    if (done()) return true;
    pause();
  }
  return done();
}

// Sleeps until a job or task is listed after the count `seen`. The count is
// raised before `idle` is read and `idle` before the count is read again, so
// either the sleeper sees the new work or the lister sees the sleeper.
void sleep_until_listed(Pool& p, std::uint64_t seen) {
  p.idle.fetch_add(1);
  {
    std::unique_lock<std::mutex> lock(p.sleep);
    p.work.wait(lock, [&] { return p.listed.load() != seen; });
  }
  p.idle.fetch_sub(1);
}

// Wakes up to `count` of the pool's sleeping threads.
void wake(Pool& p, int count) {
  if (count <= 0 || p.idle.load() == 0) return;
  const std::lock_guard<std::mutex> guard(p.sleep);
  if (count >= p.members) p.work.notify_all();
  else
    for (int i = 0; i < count; ++i) p.work.notify_one();
}

// A thread of the pool: takes pieces for the life of the process.
void serve(Pool& p) {
  for (;;) {
    Piece piece;
    Job* job = nullptr;
    std::uint64_t seen = 0;
    {
      const std::lock_guard<ListLock> guard(p.list);
      seen = p.listed.load();
      job = take(p, nullptr, true, piece);
    }
    if (job == nullptr) {
      if (!spin_until([&] { return p.listed.load(std::memory_order_acquire) != seen; })) sleep_until_listed(p, seen);
      continue;
    }
    // While it holds a piece the job lives: the next is claimed before the
    // one run is counted finished.
    for (;;) {
      execute(*job, piece);
      Piece following;
      const bool more = job->claim(following);
      if (!more) {
        const std::lock_guard<ListLock> guard(p.list);
        --job->helpers;
      }
      count_finished(*job, piece);
      if (!more) break;
      piece = following;
    }
  }
}

// Lists the job and wakes as many sleeping threads as it can use.
void publish(Pool& p, Job& job, std::size_t pieces) {
  {
    const std::lock_guard<ListLock> guard(p.list);
    link(p, job);
  }
  wake(p, int(std::min<std::size_t>(pieces, std::size_t(job.helpers_allowed))));
}

// Claims and runs the job's pieces on the calling thread, then waits for
// those others hold, meanwhile taking pieces of the jobs nested in it; unlists the
// job and rethrows the first exception a piece threw.
void finish(Pool& p, Job& job) {
  const auto settle_up = [&] {
    {
      const std::lock_guard<ListLock> guard(p.list);
      unlink(p, job);
    }
    {
      std::unique_lock<std::mutex> lock(job.mutex);
      job.finished.wait(lock, [&] { return job.left.load() == 0; });
    }
    while (job.counting.load(std::memory_order_acquire) != 0) pause();
  };
  try {
    Piece piece;
    while (job.claim(piece)) run_piece(job, piece);
    for (;;) {
      if (job.left.load() == 0) break;
      Job* other = nullptr;
      std::uint64_t seen = 0;
      {
        const std::lock_guard<ListLock> guard(p.list);
        // A task group may have had tasks added since: it stays listed
        // until it has none to take.
        if (!job.open()) unlink(p, job);
        other = take(p, &job, false, piece);
        seen = p.listed.load(std::memory_order_acquire);
      }
      if (other != nullptr) {
        run_piece(*other, piece);
        continue;
      }
      // The pieces others hold end soon, or new nested work comes.
      if (spin_until([&] { return job.left.load() == 0 || p.listed.load(std::memory_order_acquire) != seen; }))
        continue;
      std::unique_lock<std::mutex> lock(job.mutex);
      job.finished.wait(lock, [&] { return job.left.load() == 0; });
      break;
    }
  } catch (const ForcedUnwind&) {
    settle_up();
    throw;
  }
  settle_up();
  if (job.error) std::rethrow_exception(job.error);
}

// The pool to share a call's work with, and how many of its threads may
// help; null to run the work on the calling thread alone.
Pool* pool_for(int& helpers) {
  if (!settled.load(std::memory_order_acquire)) prepare();
  Pool* p = pool.load(std::memory_order_acquire);
  helpers = concurrency() - 1;
  return helpers > 0 ? p : nullptr;
}

// ---------------------------------------------------------------------------
// Loops

// A range shared out in pieces that shrink as it is used up (each a share
// of what is left, never less than a grain): few pieces while there is much
// to do, small ones at the end, so that no thread waits long for the last.
struct RangeJob final : Job {
  FunctionRef<void(std::size_t, std::size_t)> body;
  std::size_t end = 0, grain = 1, shares = 1;
  std::atomic<std::size_t> next{0};

  explicit RangeJob(FunctionRef<void(std::size_t, std::size_t)> b) : body(b) {}
  bool claim(Piece& piece) override {
    std::size_t at = next.load(std::memory_order_relaxed);
    for (;;) {
      if (at >= end) return false;
      const std::size_t rest = end - at;
      std::size_t size = std::max(grain, (rest + shares - 1) / shares);
      // No tail shorter than a grain is left behind.
      if (size >= rest || rest - size < grain) size = rest;
      if (next.compare_exchange_weak(at, at + size, std::memory_order_relaxed)) {
        piece = Piece{at, at + size};
        return true;
      }
    }
  }
  void run(const Piece& piece) override { body(piece.first, piece.last); }
  bool open() const override { return next.load(std::memory_order_relaxed) < end; }
};

struct CallsJob final : Job {
  const FunctionRef<void()>* calls = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next_call{0};

  bool claim(Piece& piece) override {
    const std::size_t call = next_call.fetch_add(1, std::memory_order_relaxed);
    piece = Piece{call, call + 1};
    return call < count;
  }
  void run(const Piece& piece) override { calls[piece.first](); }
  bool open() const override { return next_call.load(std::memory_order_relaxed) < count; }
};

// Runs a job of `items` items, all counted `left` before any is claimed,
// waking up to `wanted` of the pool's threads for it.
void run_job(Pool& p, Job& job, std::size_t items, std::size_t wanted, int helpers) {
  job.parent = current_job;
  job.helpers_allowed = helpers;
  job.left.store(items);
  publish(p, job, wanted);
  finish(p, job);
}

}  // namespace

void parallel_for(std::size_t begin, std::size_t end, std::size_t grain,
                  FunctionRef<void(std::size_t, std::size_t)> body) {
  if (end <= begin) return;
  const std::size_t length = end - begin;
  grain = std::max<std::size_t>(grain, 1);
  if (length <= grain) return body(begin, end);
  int helpers = 0;
  Pool* p = pool_for(helpers);
  if (p == nullptr) {
    // On one thread the range is still cut, into a few pieces of at least a
    // grain, so that a body meets the sizes it was made for.
    const std::size_t pieces = std::min<std::size_t>(length / grain, 4);
    for (std::size_t k = 0; k < pieces; ++k) body(begin + k * length / pieces, begin + (k + 1) * length / pieces);
    return;
  }
  RangeJob job(body);
  job.next.store(begin);
  job.end = end;
  job.grain = grain;
  job.shares = 2 * std::size_t(helpers + 1);
  run_job(*p, job, length, std::min<std::size_t>(length / grain, std::size_t(helpers)), helpers);
}

void invoke_all(const FunctionRef<void()>* tasks, std::size_t count) {
  int helpers = 0;
  Pool* p = count > 1 ? pool_for(helpers) : nullptr;
  if (p == nullptr) {
    for (std::size_t i = 0; i < count; ++i) tasks[i]();
    return;
  }
  CallsJob job;
  job.calls = tasks;
  job.count = count;
  run_job(*p, job, count, count - 1, helpers);
}

// A task group is a job whose pieces are added while it runs: listed while
// it has tasks to take, finished when `wait` has seen none left.
struct TaskGroup::State final : Job {
  std::deque<std::function<void()>> tasks;   // under `mutex`
  std::deque<std::function<void()>> taking;  // the claimed ones, by piece
  std::size_t claimed = 0;                    // pieces handed out so far
  Pool* pool = nullptr;

  bool claim(Piece& piece) override {
    const std::lock_guard<std::mutex> guard(mutex);
    if (tasks.empty()) return false;
    piece = Piece{claimed, claimed + 1};
    ++claimed;
    taking.push_back(std::move(tasks.front()));
    tasks.pop_front();
    return true;
  }
  void run(const Piece& piece) override {
    std::function<void()> task;
    {
      const std::lock_guard<std::mutex> guard(mutex);
      task = std::move(taking[piece.first - (claimed - taking.size())]);
    }
    task();
  }
  bool open() const override {
    const std::lock_guard<std::mutex> guard(const_cast<std::mutex&>(mutex));
    return !tasks.empty();
  }
};

TaskGroup::TaskGroup() : state_(std::make_unique<State>()) {}

TaskGroup::~TaskGroup() {
  // A group's tasks are the module's own work, which never ends its thread:
  // what they threw is no longer asked for.
  try {
    wait();
  } catch (...) {
  }
}

void TaskGroup::run(std::function<void()> task) {
  State& s = *state_;
  int helpers = 0;
  Pool* p = pool_for(helpers);
  {
    const std::lock_guard<std::mutex> guard(s.mutex);
    s.tasks.push_back(std::move(task));
    s.left.fetch_add(1);
  }
  if (p == nullptr) return;
  {
    const std::lock_guard<ListLock> guard(p->list);
    if (!s.listed) {
      if (s.pool == nullptr) {
        s.pool = p;
        s.parent = current_job;
      }
      s.helpers_allowed = helpers;
      link(*p, s);
    } else {
      // Listed already: the count still moves, or a thread that saw the
      // group with nothing to take would sleep through the new task.
      p->listed.fetch_add(1);
    }
  }
  wake(*p, 1);
}

void TaskGroup::wait() {
  State& s = *state_;
  if (s.pool == nullptr) {
    // No pool: the tasks run here, in the order they came.
    for (;;) {
      std::function<void()> task;
      {
        const std::lock_guard<std::mutex> guard(s.mutex);
        if (s.tasks.empty()) break;
        task = std::move(s.tasks.front());
        s.tasks.pop_front();
        s.left.fetch_sub(1);
      }
      try {
        task();
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
        if (!s.error) s.error = std::current_exception();
      }
    }
  } else {
    try {
      finish(*s.pool, s);
    } catch (...) {
      s.failed.store(false);
      s.error = nullptr;
      s.taking.clear();
      throw;
    }
    s.taking.clear();
  }
  s.failed.store(false);
  if (std::exception_ptr error = std::exchange(s.error, nullptr)) std::rethrow_exception(error);
}

// ---------------------------------------------------------------------------
// Settling the pool

namespace {

// Address space of `bytes` that nothing can use while it is held.
class Hold {
 public:
  explicit Hold(std::size_t bytes)
      : bytes_(bytes), at_(::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)) {}
  ~Hold() {
    if (held()) ::munmap(at_, bytes_);
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  bool held() const { return at_ != MAP_FAILED; }

 private:
  std::size_t bytes_;
  void* at_;
};

// What one of the pool's threads needs beside its stack (its heap, its
// share of the thread-local data) is held free too before it starts.
constexpr std::size_t kMemberRoom = 2 * kWorkerStack + kReserve;

// A starting thread's answer: whether it came into the pool.
struct Start {
  Pool* pool;
  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  int entered = 0;
};

void* member_main(void* data) {
  auto* start = static_cast<Start*>(data);
  Pool& p = *start->pool;
  const bool ready = ready_this_thread();
  {
    const std::lock_guard<std::mutex> guard(start->mutex);
    ++start->answers;
    start->entered += ready ? 1 : 0;
    start->answered.notify_all();
  }
  // `start` is gone once the starter saw every answer.
  if (ready) serve(p);
  return nullptr;
}

// The CPUs the process may run on: its mask, within its cgroup's quota.
int cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cpus = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
  if (cpus <= 0) cpus = int(std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L));
  if (const auto quota = limits::cgroup_cpu_quota()) cpus = std::min(cpus, int(std::min(*quota, 4096u)));
  return cpus;
}

void child_after_fork() {
  // None of the pool's threads came along, and its state may have been
  // copied half-changed: the child never touches it.
  forked_child.store(true);
  pool.store(nullptr);
  sharing.store(1);
}

void settle() {
  auto* made = new Pool();
  kept_pool.store(made);
  Start start{made, {}, {}, 0, 0};
  const int wanted = cpus_allowed() - 1;
  pthread_attr_t attr;
  int started = 0;
  if (wanted > 0 && ::pthread_attr_init(&attr) == 0) {
    if (::pthread_attr_setstacksize(&attr, kWorkerStack) == 0 &&
        ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
      for (; started < wanted; ++started) {
        if (!Hold(kMemberRoom).held()) break;
        pthread_t id;
        if (::pthread_create(&id, &attr, member_main, &start) != 0) break;
      }
    }
    ::pthread_attr_destroy(&attr);
  }
  {
    std::unique_lock<std::mutex> lock(start.mutex);
    start.answered.wait(lock, [&] { return start.answers == started; });
  }
  {
    const std::lock_guard<ListLock> guard(made->list);
    made->members = start.entered;
  }
  ::pthread_atfork(nullptr, nullptr, child_after_fork);
  if (start.entered > 0) {
    sharing.store(start.entered + 1);
    pool.store(made, std::memory_order_release);
  }
  // Without a thread the pool object stays, unused: a thread that failed to
  // be made ready may still be on its way out of it.
}

}  // namespace

void prepare() noexcept {
  if (settled.load(std::memory_order_acquire) || forked_child.load()) return;
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      try {
        settle();
      } catch (...) {
        // Whatever was settled holds; the rest runs on the calling threads.
      }
      settled.store(true, std::memory_order_release);
    });
  } catch (...) {
  }
}

int concurrency() noexcept {
  if (!settled.load(std::memory_order_acquire)) prepare();
  if (pool.load(std::memory_order_acquire) == nullptr) return 1;
  const int threads = sharing.load(std::memory_order_relaxed);
  const int most = cap.load(std::memory_order_relaxed);
  return most > 0 ? std::min(most, threads) : threads;
}

bool forked() noexcept { return forked_child.load(); }

Cap::Cap(int threads) noexcept : previous_(cap.exchange(std::max(threads, 1))) {}

Cap::~Cap() { cap.store(previous_); }

// ---------------------------------------------------------------------------
// Readiness

bool room_for_thread() noexcept { return Hold(kThreadStack + kReserve).held(); }

namespace {

// The modules whose thread-local data the calling thread has not yet had
// allocated, up to a batch of them.
struct Unallocated {
  std::array<unsigned long, 32> modules{};
  std::size_t count = 0;
  bool more = false;
};

int note_unallocated(dl_phdr_info* info, std::size_t, void* data) {
  auto* found = static_cast<Unallocated*>(data);
  if (info->dlpi_tls_modid == 0 || info->dlpi_tls_data != nullptr) return 0;
  if (found->count == found->modules.size()) {
    found->more = true;
    return 1;
  }
  found->modules[found->count++] = info->dlpi_tls_modid;
  return 0;
}

// Has the calling thread's block of every loaded module's thread-local data
// allocated: the C library allocates those of modules loaded after the
// program started (the module itself, when a host loads it, and the libraries
// it brought) on first use, and ends the process when it cannot.
void allocate_thread_data() {
  for (;;) {
    Unallocated found;
    // Asked outside the listing, which holds the loader's lock.
    ::dl_iterate_phdr(note_unallocated, &found);
    for (std::size_t i = 0; i < found.count; ++i) {
      TlsIndex index{found.modules[i], 0};
      __tls_get_addr(&index);
    }
    if (!found.more) return;
  }
}

struct Rehearsal {};

[[gnu::noinline]] void throw_rehearsal() { throw Rehearsal{}; }

// A value per thread kept by the C library, beside the thread, rather than in
// thread-local data, so that asking allocates nothing (a host's thread may
// have no room for its thread-local data). Null when none could be made.
pthread_key_t* ready_key() {
  static pthread_key_t made;
  static pthread_key_t* const key = ::pthread_key_create(&made, nullptr) == 0 ? &made : nullptr;
  return key;
}

}  // namespace

bool ready_this_thread() noexcept {
  pthread_key_t* key = ready_key();
  if (key != nullptr && ::pthread_getspecific(*key) != nullptr) return true;
  {
    // What follows allocates a little and has it or ends the process: it
    // starts only with room to spare, and once the thread's first allocation
    // (its share of the heap) was had.
    const Hold reserve(kReserve);
    if (!reserve.held()) return false;
  }
  void* first = std::malloc(4096);
  if (first == nullptr) return false;
  std::free(first);
  allocate_thread_data();
  if (abi::__cxa_get_globals() == nullptr) return false;
  try {
    throw_rehearsal();
  } catch (const Rehearsal&) {
  } catch (...) {
    return false;
  }
  static char marker;
  if (key != nullptr) ::pthread_setspecific(*key, &marker);
  return true;
}

// ---------------------------------------------------------------------------
// The module's own threads

struct Thread::State {
  std::function<void()> work;
  pthread_t id{};
  std::mutex mutex;
  std::condition_variable answered;
  enum class Start : std::uint8_t { Pending, Ready, Refused } start = Start::Pending;
  bool joined = false;
  std::exception_ptr fault;
};

namespace {

void* run_thread(void* data) {
  auto* state = static_cast<Thread::State*>(data);
  const bool ready = ready_this_thread();
  {
    const std::lock_guard<std::mutex> guard(state->mutex);
    state->start = ready ? Thread::State::Start::Ready : Thread::State::Start::Refused;
    state->answered.notify_one();
  }
  if (!ready) return nullptr;
  try {
    state->work();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (...) {
    state->fault = std::current_exception();
  }
  return nullptr;
}

}  // namespace

Thread Thread::start_function(std::function<void()> work) noexcept {
  Thread thread;
  if (!room_for_thread()) return thread;
  try {
    auto state = std::make_unique<State>();
    state->work = std::move(work);
    pthread_attr_t attr;
    if (::pthread_attr_init(&attr) != 0) return thread;
    const bool created = ::pthread_attr_setstacksize(&attr, kThreadStack) == 0 &&
                         ::pthread_create(&state->id, &attr, run_thread, state.get()) == 0;
    ::pthread_attr_destroy(&attr);
    if (!created) return thread;
    bool ready = false;
    {
      std::unique_lock<std::mutex> lock(state->mutex);
      state->answered.wait(lock, [&] { return state->start != State::Start::Pending; });
      ready = state->start == State::Start::Ready;
    }
    if (!ready) {
      ::pthread_join(state->id, nullptr);
      return thread;
    }
    thread.state_ = std::move(state);
  } catch (...) {
  }
  return thread;
}

Thread::Thread() noexcept = default;

Thread::Thread(Thread&& other) noexcept = default;

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    join();
    state_ = std::move(other.state_);
  }
  return *this;
}

Thread::~Thread() { join(); }

std::exception_ptr Thread::join() noexcept {
  if (state_ == nullptr) return nullptr;
  if (!state_->joined) {
    ::pthread_join(state_->id, nullptr);
    state_->joined = true;
  }
  return state_->fault;
}

}  // namespace quorvex::threads
