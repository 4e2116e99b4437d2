#include "image/parallel.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace quorvex::image {

void parallel_rows(size_t rows, size_t row_pixels, FunctionRef<void(size_t, size_t)> body) {
  if (rows == 0) return;
  const size_t grain = std::max<size_t>(1, kMinChunkPixels / std::max<size_t>(row_pixels, 1));
  if (rows <= grain) {
    body(0, rows);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<size_t>(0, rows, grain),
                    [&](const tbb::blocked_range<size_t>& r) { body(r.begin(), r.end()); });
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

std::vector<uint8_t> zeroed_plane(size_t n) {
  constexpr size_t kPage = 4096, kHuge = size_t(2) << 20;
  std::vector<uint8_t> out;
  if (n < 4 * kHuge) {
    out.resize(n);
    return out;
  }
  out.reserve(n);
  const auto base = reinterpret_cast<uintptr_t>(out.data());
  const uintptr_t first = (base + kPage - 1) & ~uintptr_t(kPage - 1), end = (base + n) & ~uintptr_t(kPage - 1);
  // Only a hint: where the kernel refuses, the pages stay small.
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
  // The storage is written as raw bytes before the vector takes them as its
  // elements; the resize below then writes its zeros into touched pages.
  uint8_t* raw = out.data();
  tbb::parallel_for(tbb::blocked_range<size_t>(0, (n + kHuge - 1) / kHuge),
                    [&](const tbb::blocked_range<size_t>& r) {
                      for (size_t b = r.begin(); b != r.end(); ++b)
                        std::memset(raw + b * kHuge, 0, std::min(kHuge, n - b * kHuge));
                    });
  out.resize(n);
  return out;
}

}  // namespace quorvex::image
