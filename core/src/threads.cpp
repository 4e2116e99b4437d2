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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

// The ELF thread-local storage ABI's entry point: the calling thread's block of
// a module's thread-local data, allocated on first use.
struct TlsIndex {
  unsigned long module;
  unsigned long offset;
};
extern "C" void* __tls_get_addr(TlsIndex* index);

namespace quorvex::threads {
namespace {

// A worker needs more than its stack (its heap, the pool's own record of it):
// the count is taken with threads of twice the stack, so that what held for
// the probes holds for the workers.
constexpr std::size_t kProbeStack = 2 * kWorkerStack;

// How long the workers may take to reach the first work once started. They
// come at once unless another arena holds them; past this the pool goes on
// with those that came and starts the others when first asked, as it would
// have without `prepare`.
constexpr auto kArrival = std::chrono::seconds(10);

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
// workers, started right after the count, must find its place free. The task
// leaves the process's list once it no longer counts; the wait is bounded
// in case its number was given to a new thread meanwhile.
void wait_released(pid_t task) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/self/task/%d", int(task));
  struct stat st;
  for (int ask = 0; ask < 100000 && ::stat(path, &st) == 0; ++ask) ::sched_yield();
}

// Gives the pool work for `workers` threads besides the caller, one piece
// each, every piece held until all have arrived: the pool starts every worker
// it may have, now.
void start_workers(int workers) {
  const int pieces = workers + 1;
  tbb::task_arena arena(pieces, 1);
  std::mutex mutex;
  std::condition_variable all_in;
  int arrived = 0;
  bool released = false;
  arena.execute([&] {
    tbb::parallel_for(
        tbb::blocked_range<int>(0, pieces, 1),
        [&](const tbb::blocked_range<int>&) {
          // Each thread holds one piece: every worker is made ready here,
          // while the count's reserve is still free.
          ready_this_thread();
          std::unique_lock<std::mutex> lock(mutex);
          if (++arrived == pieces || !all_in.wait_for(lock, kArrival, [&] { return released; })) {
            released = true;
            all_in.notify_all();
          }
        },
        tbb::simple_partitioner());
  });
}

// The controls and the handle stay for the rest of the process, also while
// static objects are destroyed: the pool's workers outlive them. They are
// never deleted, and held here so that they are not taken for leaks.
tbb::global_control* volatile stack_control = nullptr;
tbb::global_control* volatile parallelism_control = nullptr;
// oneTBB keeps its workers only while something holds the pool: each thread
// that used it does until it ends. The handle holds it for good, so that the
// workers started below never end with the thread that made the first call
// and are never started again on demand.
tbb::task_scheduler_handle* volatile pool_handle = nullptr;

void settle() {
  pool_handle = new tbb::task_scheduler_handle(tbb::attach{});
  stack_control = new tbb::global_control(tbb::global_control::thread_stack_size, kWorkerStack);
  const std::size_t wanted = std::size_t(std::max(tbb::info::default_concurrency(), 1) - 1);
  const std::size_t workers = startable(wanted, kProbeStack);
  if (workers < wanted)
    parallelism_control = new tbb::global_control(tbb::global_control::max_allowed_parallelism, workers + 1);
  const std::size_t allowed = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  const std::size_t start = std::min(workers, allowed > 0 ? allowed - 1 : 0);
  if (start > 0) start_workers(int(start));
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

// Set on a thread once it was made ready. Kept by the C library, beside the
// thread, rather than in thread-local data, so that asking allocates nothing.
pthread_key_t* ready_key() {
  static pthread_key_t* const key = [] {
    static pthread_key_t made;
    return ::pthread_key_create(&made, nullptr) == 0 ? &made : nullptr;
  }();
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
    state->work();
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
