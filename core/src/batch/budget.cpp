// The memory budget of a batch and the per-item estimate.
#include "batch/budget.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>


#include "batch/native.hpp"
#include "heap.hpp"
#include "image/codec.hpp"
#include "limits.hpp"
#include "media/mod.hpp"
#include "media/video/video.hpp"
#include "threads.hpp"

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

// The address space glibc reserves for the heap of each thread that
// allocates (HEAP_MAX_SIZE on 64-bit systems), up to its arena limit of
// eight per processor: under an address-space limit it is taken whether or
// not the thread ever uses it.
constexpr std::uint64_t kThreadHeap = std::uint64_t{64} << 20;

std::uint64_t minus(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// The value in kB of the line `key` of a /proc file, in bytes. The file is
// read bounded and without waiting.
std::optional<std::uint64_t> kib_field(const char* file, std::string_view key) {
  const int fd = ::open(file, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(64 << 10, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    at = end + 1;
    if (!line.starts_with(key)) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t kib = 0;
    const auto [stop, ec] = std::from_chars(line.data(), line.data() + line.size(), kib);
    if (ec != std::errc() || std::string_view(stop, line.data() + line.size()) != " kB") return std::nullopt;
    return saturating_mul(kib, 1024);
  }
  return std::nullopt;
}

}  // namespace

MemoryRoom MemoryRoom::now() {
  MemoryRoom room;
  if (const auto available = kib_field("/proc/meminfo", "MemAvailable:")) room.physical = *available;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    if (const auto mapped = kib_field("/proc/self/status", "VmSize:")) {
      const auto cap = static_cast<std::uint64_t>(limit.rlim_cur);
      room.address_space = cap > *mapped ? cap - *mapped : 0;
    }
  }
  room.cgroup = limits::cgroup_memory_room();
  return room;
}

std::uint64_t MemoryBudget::total_for(std::size_t threads, const MemoryRoom& room) {
  // The shared pool's threads were started before the room was measured: their
  // stacks and heaps are in it already.
  const std::uint64_t taken = saturating_add(saturating_mul(threads, threads::kThreadStack), threads::kReserve);
  std::optional<std::uint64_t> total;
  if (room.address_space) {
    std::uint64_t heaps = 0;
    if (heap::glibc_allocator()) {
      const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
      const std::uint64_t arenas = std::min<std::uint64_t>(threads, 8 * static_cast<std::uint64_t>(std::max(cpus, 1L)));
      heaps = saturating_mul(arenas, kThreadHeap);
    }
    total = minus(*room.address_space, saturating_add(taken, heaps));
  }
  if (room.physical) total = std::min(total.value_or(UINT64_MAX), minus(*room.physical / 2, taken));
  if (room.cgroup) total = std::min(total.value_or(UINT64_MAX), minus(*room.cgroup, taken));
  if (!total) {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    total = pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) / 2
                                  : (std::uint64_t{2} << 30);
  }
  return std::max<std::uint64_t>(*total, 1);
}

MemoryBudget::Share::~Share() {
  if (budget_ != nullptr) budget_->give_back(bytes_, id_);
}

bool MemoryBudget::Share::alone() const {
  if (budget_ == nullptr) return true;
  std::lock_guard lock(budget_->mutex_);
  const auto it = budget_->holders_.find(id_);
  return it == budget_->holders_.end() || !it->second;
}

std::uint64_t MemoryBudget::hold(std::unique_lock<std::mutex>&) {
  const bool met = !holders_.empty();
  for (auto& [id, shared] : holders_) shared = true;
  const std::uint64_t id = next_id_++;
  holders_.emplace(id, met);
  return id;
}

bool MemoryBudget::wait_alone(std::unique_lock<std::mutex>& lock) {
  ++alone_waiting_;
  ++waiting_;
  changed_.wait(lock, [&] { return cancelled_ || (holders_.empty() && !exclusive_); });
  --waiting_;
  --alone_waiting_;
  if (cancelled_) {
    // Those entering waited for this caller; they go on now.
    changed_.notify_all();
    return false;
  }
  exclusive_ = true;
  used_ = total_;
  return true;
}

MemoryBudget::Share MemoryBudget::enter() {
  std::unique_lock lock(mutex_);
  if (exclusive_ || alone_waiting_ > 0) {
    ++waiting_;
    changed_.wait(lock, [&] { return cancelled_ || (!exclusive_ && alone_waiting_ == 0); });
    --waiting_;
  }
  return Share(this, 0, hold(lock));
}

bool MemoryBudget::grow(Share& share, std::uint64_t bytes) {
  if (share.budget_ != this) return true;
  std::unique_lock lock(mutex_);
  if (bytes <= share.bytes_) return true;
  // A share taken alone holds the whole budget: waiting to be alone would
  // wait for itself.
  if (exclusive_ && exclusive_id_ == share.id_) return true;
  if (cancelled_) return false;
  if (bytes > total_) {
    // Only alone: the share is given up while the others end, then taken
    // back as the whole budget.
    const std::uint64_t held = share.bytes_;
    used_ -= held;
    holders_.erase(share.id_);
    changed_.notify_all();
    if (!wait_alone(lock)) {
      // Back to what it held; nothing else waits for memory once cancelled.
      used_ += held;
      holders_.emplace(share.id_, true);
      return false;
    }
    share.bytes_ = total_;
    exclusive_id_ = share.id_;
    holders_.emplace(share.id_, false);
    return true;
  }
  const std::uint64_t more = bytes - share.bytes_;
  if (total_ - used_ < more) {
    ++waiting_;
    changed_.wait(lock, [&] { return cancelled_ || total_ - used_ >= more; });
    --waiting_;
    if (cancelled_) return false;
  }
  used_ += more;
  share.bytes_ = bytes;
  return true;
}

MemoryBudget::Share MemoryBudget::take(std::uint64_t bytes) {
  Share share = enter();
  grow(share, bytes);
  return share;
}

std::optional<MemoryBudget::Share> MemoryBudget::take_alone() {
  std::unique_lock lock(mutex_);
  if (cancelled_ || !wait_alone(lock)) return std::nullopt;
  const std::uint64_t id = next_id_++;
  exclusive_id_ = id;
  holders_.emplace(id, false);
  return Share(this, total_, id);
}

void MemoryBudget::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  changed_.notify_all();
}

bool MemoryBudget::cancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

std::uint64_t MemoryBudget::in_use() const {
  std::lock_guard lock(mutex_);
  return used_;
}

std::size_t MemoryBudget::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

void MemoryBudget::give_back(std::uint64_t bytes, std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    holders_.erase(id);
    // While a share taken alone is held it is the only one.
    if (exclusive_ && holders_.empty()) {
      exclusive_ = false;
      exclusive_id_ = 0;
    }
  }
  changed_.notify_all();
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

