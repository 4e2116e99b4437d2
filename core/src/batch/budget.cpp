// The memory budget of a batch and the per-item estimate.
#include "batch/budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "image/codec.hpp"

namespace quorvex::batch {

namespace {

// Working memory per pixel beyond the decoded samples: the float planes of
// both sides, the error map and the intermediate images of a comparison.
constexpr std::uint64_t kWorkingBytesPerPixel = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::uint64_t MemoryBudget::default_total() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::uint64_t physical = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                                                 : (std::uint64_t{4} << 30);
  std::uint64_t total = physical / 2;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    total = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(limit.rlim_cur) / 2);
  return std::max<std::uint64_t>(total, 1);
}

MemoryBudget::Share::~Share() {
  if (budget_ != nullptr) budget_->give_back(bytes_);
}

MemoryBudget::Share MemoryBudget::take(std::uint64_t bytes) {
  const std::uint64_t want = std::min(bytes, total_);
  if (want == 0) return Share(this, 0);
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [&] { return total_ - used_ >= want; });
  used_ += want;
  return Share(this, want);
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

void MemoryBudget::give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
  }
  freed_.notify_all();
}

std::uint64_t estimated_item_bytes(std::span<const std::uint8_t> encoded) {
  const auto seen = image::announced_size(encoded);
  if (!seen) return 0;
  const std::uint64_t pixels =
      seen->height != 0 && seen->width > UINT64_MAX / seen->height ? UINT64_MAX : seen->width * seen->height;
  const std::uint64_t working = pixels > UINT64_MAX / kWorkingBytesPerPixel ? UINT64_MAX : pixels * kWorkingBytesPerPixel;
  return saturating_add(seen->bytes, working);
}

}  // namespace quorvex::batch
