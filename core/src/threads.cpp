#include "threads.hpp"

#include <cxxabi.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

// The ELF thread-local storage ABI's entry point: the calling thread's block of
// a module's thread-local data, allocated on first use.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace quorvex::threads {
namespace {

// A thread of the pool needs more than its stack (its heap, oneTBB's record
// of it): the count is taken with threads of twice the stack, so that what
// held for the probes holds for the pool's threads.
constexpr std::size_t kProbeStack = 2 * kWorkerStack;

// A thread of the count: it notes its task id, then waits at the gate.
struct Probe {
  std::mutex* gate;
  pid_t task = 0;
};

void* wait_at(void* data) {
  auto* probe = static_cast<Probe*>(data);
  probe->task = ::gettid();
  probe->gate->lock();
  probe->gate->unlock();
  return nullptr;
}

// Waits until the system has let go of an ended thread's task: a joined
// thread still counts against a limit on tasks for a moment, and the pool's
// threads, started right after the count, must find its place free. The task
// leaves the process's list once it no longer counts; the wait is bounded
// in case its number was given to a new thread meanwhile.
void wait_released(pid_t task) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d", int(task));
  struct stat st;
  for (int ask = 0; ask < 100000 && ::stat(path, &st) == 0; ++ask) ::sched_yield();
}

// The pool: one arena with a slot for each of its threads and for up to
// `kCallers` threads running work in it at once. All of its slots are kept
// for threads that enter it themselves, so oneTBB asks for no worker of its
// own for it; a thread that finds no slot free would have oneTBB pass its
// work on to the arena's threads, which it does by asking for a worker, so
// no more callers than that are let in at once (`run_in_pool`).
constexpr int kCallers = 64;

struct Pool;

// One of the pool's threads: it waits in the arena, taking its tasks, until
// `hold` is let go (at exit); the group's wait ends with it.
struct Member {
  Pool* pool = nullptr;
  tbb::task_group group;
  tbb::task_handle hold;
  pthread_t id{};
};

struct Pool {
  tbb::task_arena arena;
  std::vector<Member*> members;
  std::atomic<int> callers{0};
  std::mutex mutex;
  std::condition_variable answered;
  int answers = 0;
  int entered = 0;
  explicit Pool(int slots) : arena(slots, unsigned(slots)) {}
};

// Held for the rest of the process, also while static objects are destroyed
// (the pool's threads wait in the arena until exit): never deleted, and held
// here so that they are not taken for leaks.
tbb::global_control* volatile parallelism_control = nullptr;
Pool* volatile pool = nullptr;
// The threads waiting in the pool; -1 before it is settled.
std::atomic<int> pool_threads{-1};

// A value per thread kept by the C library, beside the thread, rather than in
// thread-local data, so that asking allocates nothing (a host's thread may
// have no room for its thread-local data). Null when none could be made.
pthread_key_t* key_made(pthread_key_t& made) { return ::pthread_key_create(&made, nullptr) == 0 ? &made : nullptr; }

// Set on a thread while it is inside the pool.
pthread_key_t* inside_key() {
  static pthread_key_t made;
  static pthread_key_t* const key = key_made(made);
  return key;
}

bool inside_pool() {
  pthread_key_t* key = inside_key();
  return key != nullptr && ::pthread_getspecific(*key) != nullptr;
}

char inside_marker;

void* member_main(void* data) {
  auto* member = static_cast<Member*>(data);
  Pool& p = *member->pool;
  bool answered = false;
  const auto answer = [&](bool entered) {
    const std::lock_guard<std::mutex> guard(p.mutex);
    ++p.answers;
    p.entered += entered ? 1 : 0;
    answered = true;
    p.answered.notify_all();
  };
  pthread_key_t* key = inside_key();
  if (key != nullptr && ready_this_thread() && ::pthread_setspecific(*key, &inside_marker) == 0) {
    try {
      p.arena.execute([&] {
        answer(true);
        member->group.wait();
      });
    } catch (...) {
    }
  }
  if (!answered) answer(false);
  return nullptr;
}

// Lets the pool's threads go and waits for them, so that none is left in the
// arena while the process ends.
void release_members() {
  Pool* p = pool;
  if (p == nullptr) return;
  for (Member* member : p->members) member->hold = tbb::task_handle();
  for (Member* member : p->members)
    if (!::pthread_equal(member->id, ::pthread_self())) ::pthread_join(member->id, nullptr);
}

// A child process forked from this one has none of the pool's threads: its
// parallel work runs on the threads that run it, and at its exit nothing is
// waited for.
void forget_pool() {
  pool = nullptr;
  pool_threads = 0;
}

// Starts `count` threads in the pool; answers how many came in.
int start_members(Pool& p, int count) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return 0;
  int started = 0;
  if (::pthread_attr_setstacksize(&attr, kWorkerStack) == 0) {
    for (; started < count; ++started) {
      auto member = std::make_unique<Member>();
      member->pool = &p;
      member->hold = member->group.defer([] {});
      p.members.push_back(member.get());
      if (::pthread_create(&member->id, &attr, member_main, member.get()) != 0) {
        p.members.pop_back();
        break;
      }
      member.release();
    }
  }
  ::pthread_attr_destroy(&attr);
  std::unique_lock<std::mutex> lock(p.mutex);
  p.answered.wait(lock, [&] { return p.answers == started; });
  return p.entered;
}

void settle() {
  // From here on oneTBB starts no thread: parallel work runs on the threads
  // that run it, the pool's among them inside the pool.
  parallelism_control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, 1);
  pool_threads = 0;
  const std::size_t wanted = std::size_t(std::max(tbb::info::default_concurrency(), 1) - 1);
  const int count = int(startable(wanted, kProbeStack));
  auto made = std::make_unique<Pool>(count + kCallers);
  made->arena.initialize();
  made->members.reserve(std::size_t(count));
  Pool& p = *made;
  pool = made.release();
  std::atexit(release_members);
  ::pthread_atfork(nullptr, nullptr, forget_pool);
  pool_threads = start_members(p, count);
}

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

}  // namespace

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

// Set on a thread once it was made ready.
pthread_key_t* ready_key() {
  static pthread_key_t made;
  static pthread_key_t* const key = key_made(made);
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
    run_in_pool(state->work);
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

std::size_t startable(std::size_t wanted, std::size_t stack) noexcept {
  const Hold reserve(kReserve);
  if (!reserve.held()) return 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return 0;
  std::size_t count = 0;
  if (pthread_attr_setstacksize(&attr, stack) == 0) {
    std::mutex gate;
    gate.lock();
    std::vector<pthread_t> started;
    std::vector<Probe> probes;
    try {
      started.reserve(wanted);
      probes.reserve(wanted);
      for (; count < wanted; ++count) {
        pthread_t id;
        probes.push_back(Probe{&gate});
        if (pthread_create(&id, &attr, wait_at, &probes.back()) != 0) break;
        started.push_back(id);
      }
    } catch (...) {
      count = 0;
    }
    gate.unlock();
    for (pthread_t id : started) pthread_join(id, nullptr);
    for (std::size_t i = 0; i < started.size(); ++i) wait_released(probes[i].task);
  }
  pthread_attr_destroy(&attr);
  return count;
}

void run_in_pool(FunctionRef<void()> work) {
  Pool* p = pool;
  pthread_key_t* key = inside_key();
  if (p == nullptr || key == nullptr || inside_pool()) return work();
  int in = p->callers.load();
  while (in < kCallers && !p->callers.compare_exchange_weak(in, in + 1)) {
  }
  if (in >= kCallers) return work();
  struct Leave {
    Pool* p;
    pthread_key_t key;
    ~Leave() {
      ::pthread_setspecific(key, nullptr);
      --p->callers;
    }
  } leave{p, *key};
  ::pthread_setspecific(*key, &inside_marker);
  // Isolated: while its own work waits, the caller takes no task of another
  // caller's, which may wait for what this one holds.
  p->arena.execute([&] { tbb::this_task_arena::isolate([&] { work(); }); });
}

int concurrency() noexcept {
  const int threads = pool_threads;
  if (threads < 0) {
    // Before the pool is settled oneTBB runs the work: its arena's threads,
    // within the cap a global control may have set.
    const std::size_t cap = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
    const int arena = std::max(tbb::this_task_arena::max_concurrency(), 1);
    return cap > 0 && cap < std::size_t(arena) ? int(cap) : arena;
  }
  return inside_pool() ? threads + 1 : 1;
}

void prepare() noexcept {
  static std::once_flag once;
  try {
    std::call_once(once, [] {
      try {
        settle();
      } catch (...) {
        // Whatever was settled holds; the rest stays oneTBB's default.
      }
    });
  } catch (...) {
  }
}

}  // namespace quorvex::threads
