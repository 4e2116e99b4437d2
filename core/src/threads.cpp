#include "threads.hpp"

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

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

void* wait_at(void* gate) {
  auto* held = static_cast<std::mutex*>(gate);
  held->lock();
  held->unlock();
  return nullptr;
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
          std::unique_lock<std::mutex> lock(mutex);
          if (++arrived == pieces || !all_in.wait_for(lock, kArrival, [&] { return released; })) {
            released = true;
            all_in.notify_all();
          }
        },
        tbb::simple_partitioner());
  });
}

// Both controls stay for the rest of the process, also while static objects
// are destroyed: the pool's workers outlive them. They are never deleted, and
// held here so that they are not taken for leaks.
tbb::global_control* volatile stack_control = nullptr;
tbb::global_control* volatile parallelism_control = nullptr;

void settle() {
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

bool room_for_thread() noexcept {
  pthread_attr_t attr;
  std::size_t stack = 0;
  if (pthread_getattr_default_np(&attr) != 0) return false;
  const bool known = pthread_attr_getstacksize(&attr, &stack) == 0;
  pthread_attr_destroy(&attr);
  return known && Hold(stack + kReserve).held();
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
    try {
      started.reserve(wanted);
      for (; count < wanted; ++count) {
        pthread_t id;
        if (pthread_create(&id, &attr, wait_at, &gate) != 0) break;
        started.push_back(id);
      }
    } catch (...) {
      count = 0;
    }
    gate.unlock();
    for (pthread_t id : started) pthread_join(id, nullptr);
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
