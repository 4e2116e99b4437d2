#pragma once
// The memory budget that the workers of one batch share: an item takes its
// estimated share before anything is decoded and gives it back when it ends,
// so that concurrency cannot multiply a huge input past the machine.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <filesystem>
#include <span>

#include "batch/batch.hpp"

namespace quorvex::batch {

class MemoryBudget {
 public:
  // Half of the physical memory, and at most half of the address space the
  // process may use when that is limited.
  static std::uint64_t default_total();

  explicit MemoryBudget(std::uint64_t total) : total_(total == 0 ? 1 : total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A taken share, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_) { o.budget_ = nullptr; }
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }

   private:
    friend class MemoryBudget;
    Share(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
  };

  // Waits until `bytes` are free and takes them. A request above the whole
  // budget takes the whole budget: such an item runs alone, never not at all.
  Share take(std::uint64_t bytes);

  std::uint64_t total() const { return total_; }
  std::uint64_t in_use() const;

 private:
  void give_back(std::uint64_t bytes);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::uint64_t used_ = 0;
};

// The memory one item is expected to need for decoding and measuring an
// encoded image, from the size and sample type its header announces; 0 for
// bytes that announce no image.
std::uint64_t estimated_item_bytes(std::span<const std::uint8_t> encoded);

// What the item's sections add to that for the input `path` with the bytes
// `encoded`: what the options of each analyze-media section imply (its tile
// statistics, the records of its output sizes and crops, and for a video the
// records of every keyframe it may analyse). A section whose options do not
// read adds nothing: it fails before it analyses anything.
std::uint64_t estimated_sections_bytes(std::span<const Section> sections, const std::filesystem::path& path,
                                       std::span<const std::uint8_t> encoded);

}  // namespace quorvex::batch
