#include "image/parallel.hpp"

#include "image/blocks.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "threads.hpp"

namespace quorvex::image {

void parallel_rows(size_t rows, size_t row_pixels, FunctionRef<void(size_t, size_t)> body) {
  if (rows == 0) return;
  const size_t grain = std::max<size_t>(1, kMinChunkPixels / std::max<size_t>(row_pixels, 1));
  if (rows <= grain) {
    body(0, rows);
    return;
  }
  threads::parallel_for(0, rows, grain, body);
}

bool kernel_form_available(KernelForm form) {
  __builtin_cpu_init();
  switch (form) {
    case KernelForm::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
    case KernelForm::avx2: return __builtin_cpu_supports("avx2");
    case KernelForm::plain: return true;
  }
  return false;
}

namespace {

KernelForm widest_form() {
  return kernel_form_available(KernelForm::avx512) ? KernelForm::avx512
         : kernel_form_available(KernelForm::avx2) ? KernelForm::avx2
                                                   : KernelForm::plain;
}

std::atomic<KernelForm>& current_form() {
  static std::atomic<KernelForm> form{widest_form()};
  return form;
}

}  // namespace

KernelForm kernel_form() { return current_form().load(std::memory_order_relaxed); }

namespace detail {
void pin_kernel_form(std::optional<KernelForm> form) {
  current_form().store(form && kernel_form_available(*form) ? *form : widest_form());
}
}  // namespace detail

namespace {

constexpr size_t kPage = 4096, kHuge = size_t(2) << 20;
// Planes below this are allocated plainly and not kept.
constexpr size_t kLargePlane = 4 * kHuge;
// What the store of handed-back planes holds at most.
constexpr size_t kKeptPlanes = 3;
constexpr size_t kKeptBytes = size_t(128) << 20;

// Planes handed back, oldest first.
struct Kept {
  std::mutex lock;
  std::vector<std::vector<uint8_t>> planes;
  size_t bytes = 0;
};

Kept& kept() {
  static Kept k;
  return k;
}

// The kept plane of the least capacity that holds `n` bytes, if any.
std::optional<std::vector<uint8_t>> take_kept(size_t n) {
  Kept& k = kept();
  std::lock_guard hold(k.lock);
  size_t best = k.planes.size();
  for (size_t i = 0; i < k.planes.size(); ++i)
    if (k.planes[i].capacity() >= n && (best == k.planes.size() || k.planes[i].capacity() < k.planes[best].capacity()))
      best = i;
  if (best == k.planes.size()) return std::nullopt;
  std::vector<uint8_t> plane = std::move(k.planes[best]);
  k.planes.erase(k.planes.begin() + std::ptrdiff_t(best));
  k.bytes -= plane.capacity();
  return plane;
}

// Zeros [0, n) of `raw` side by side on the pool, a huge page's worth per task.
void zero_in_parallel(uint8_t* raw, size_t n) {
  threads::parallel_for_each(0, (n + kHuge - 1) / kHuge,
                             [&](size_t b) { std::memset(raw + b * kHuge, 0, std::min(kHuge, n - b * kHuge)); });
}

}  // namespace

std::vector<uint8_t> zeroed_plane(size_t n) {
  std::vector<uint8_t> out;
  if (n < kLargePlane) {
    out.resize(n);
    return out;
  }
  if (auto plane = take_kept(n)) {
    // Touched pages: the elements it already has are zeroed side by side,
    // only a longer tail by the resize.
    out = std::move(*plane);
    const size_t had = std::min(out.size(), n);
    out.resize(n);
    zero_in_parallel(out.data(), had);
    return out;
  }
  out.reserve(n);
  const auto base = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t first = (base + kPage - 1) & ~uintptr_t(kPage - 1), end = (base + n) & ~uintptr_t(kPage - 1);
  // Only a hint: where the kernel refuses, the pages stay small.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  // The storage is written as raw bytes before the vector takes them as its
  // elements; the resize below then writes its zeros into touched pages.
  zero_in_parallel(out.data(), n);
  out.resize(n);
  return out;
}

void recycle_plane(std::vector<uint8_t>&& plane) {
  std::vector<uint8_t> mine = std::move(plane);
  if (mine.capacity() < kLargePlane || mine.capacity() > kKeptBytes) return;
  std::vector<std::vector<uint8_t>> dropped;  // freed after the lock is let go
  Kept& k = kept();
  std::lock_guard hold(k.lock);
  if (!keeping_blocks()) {
    dropped.push_back(std::move(mine));
    return;
  }
  k.bytes += mine.capacity();
  k.planes.push_back(std::move(mine));
  while (k.planes.size() > kKeptPlanes || k.bytes > kKeptBytes) {
    k.bytes -= k.planes.front().capacity();
    dropped.push_back(std::move(k.planes.front()));
    k.planes.erase(k.planes.begin());
  }
}

namespace detail {
void drop_kept_planes() noexcept {
  std::vector<std::vector<uint8_t>> dropped;  // freed after the lock is let go
  Kept& k = kept();
  std::lock_guard hold(k.lock);
  if (keeping_blocks()) return;
  dropped.swap(k.planes);
  k.bytes = 0;
}

size_t kept_plane_bytes() noexcept {
  Kept& k = kept();
  std::lock_guard hold(k.lock);
  return k.bytes;
}
}  // namespace detail

}  // namespace quorvex::image
