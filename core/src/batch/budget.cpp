// The memory budget of a batch and the per-item estimate.
#include "batch/budget.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "batch/native.hpp"
#include "image/codec.hpp"
#include "media/mod.hpp"
#include "media/video/video.hpp"

namespace quorvex::batch {

namespace {

// Working memory per pixel beyond the decoded samples: the float planes of
// both sides, the error map and the intermediate images of a comparison.
constexpr std::uint64_t kWorkingBytesPerPixel = 32;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// One tile's statistics in the batch: its columns, its object in the record
// value the section returns, and its text when that value is measured.
constexpr std::uint64_t kTileBytes = 1280;
// The fitness and crop entries of one declared output size or crop.
constexpr std::uint64_t kDeclarationBytes = 4096;
// A keyframe's own record (hashes, keypoints, saliency map, ...), kept in the
// video's record, and the bound of its frames.
constexpr std::uint64_t kKeyframeRecordBytes = 1 << 20;
constexpr std::uint64_t kFrameSide = 640;

// What an image of w x h adds under `options`: its tiles with the luminance
// band they are measured from, and its declarations.
std::uint64_t image_extra(const media::Options& options, std::uint64_t w, std::uint64_t h) {
  std::uint64_t bytes = saturating_mul(options.output_sizes.size() + options.crops.size(), kDeclarationBytes);
  if (options.quality_tile_size && *options.quality_tile_size > 0 && w > 0 && h > 0) {
    const std::uint64_t t = *options.quality_tile_size;
    const std::uint64_t tiles = saturating_mul((w + t - 1) / t, (h + t - 1) / t);
    bytes = saturating_add(bytes, saturating_mul(tiles, kTileBytes));
    bytes = saturating_add(bytes, saturating_mul(std::min(t, h) * w, sizeof(double)));
  }
  return bytes;
}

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

std::uint64_t estimated_sections_bytes(std::span<const Section> sections, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> encoded) {
  std::uint64_t total = 0;
  for (const Section& section : sections) {
    if (section.command != "analyze-media") continue;
    std::vector<std::string> arguments{section.command, path.string()};
    arguments.insert(arguments.end(), section.args.begin(), section.args.end());
    const auto options = native::analyze_media_options(arguments);
    if (!options) continue;
    std::uint64_t extra = 0;
    if (media::video::is_video(path)) {
      // Keyframes are analysed one after another; every one's record is kept.
      const std::uint64_t frame = saturating_mul(kFrameSide * kFrameSide, kWorkingBytesPerPixel);
      const std::uint64_t each = saturating_add(kKeyframeRecordBytes, image_extra(*options, kFrameSide, kFrameSide));
      extra = saturating_add(frame, saturating_mul(media::video::kMaxKeyframes, each));
    } else if (const auto seen = image::announced_size(encoded)) {
      extra = image_extra(*options, seen->width, seen->height);
    }
    total = saturating_add(total, extra);
  }
  return total;
}

}  // namespace quorvex::batch

