#pragma once
// The memory budget that the items of one batch share: an item takes its
// estimated share before anything is decoded and gives it back when it ends,
// so that concurrency cannot multiply a huge input past the machine. The
// budget is what the process may still take when the run starts, less what
// the run's own threads will need.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <span>

#include "batch/batch.hpp"

namespace quorvex::batch {

// What the process may still take, as the system tells it right now.
struct MemoryRoom {
  // Under an address-space limit: the limit less what the process maps now.
  std::optional<std::uint64_t> address_space;
  // The physical memory the system has available.
  std::optional<std::uint64_t> physical;
  // Under a memory cgroup's limit (a container's): what it still allows.
  std::optional<std::uint64_t> cgroup = std::nullopt;

  // Read from /proc/self/status (VmSize), /proc/meminfo (MemAvailable), the
  // address-space limit and the memory cgroup (`limits::cgroup_memory_room`);
  // a figure that cannot be read is left out.
  static MemoryRoom now();
};

class MemoryBudget {
 public:
  // The budget of a run that starts `threads` threads of its own, when the
  // process has `room`: the room less their stacks (and, under an address
  // space limit, the heap that glibc reserves for each thread that
  // allocates) and `threads::kReserve`; only half of the physical memory
  // available counts. The smallest of the address-space room, that half and
  // the cgroup's room holds. The shared pool's threads, started before the
  // room is measured, are in it already. Without any figure, half of the
  // physical memory. At least 1.
  static std::uint64_t total_for(std::size_t threads, const MemoryRoom& room);

  explicit MemoryBudget(std::uint64_t total) : total_(total == 0 ? 1 : total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // A held place in the budget, given back when it is destroyed.
  class Share {
   public:
    Share() = default;
    Share(Share&& o) noexcept : budget_(o.budget_), bytes_(o.bytes_), id_(o.id_) { o.budget_ = nullptr; }
    Share& operator=(Share&&) = delete;
    Share(const Share&) = delete;
    ~Share();
    std::uint64_t bytes() const { return bytes_; }
    // Whether no other share was held at any time while this one was.
    bool alone() const;

   private:
    friend class MemoryBudget;
    Share(MemoryBudget* budget, std::uint64_t bytes, std::uint64_t id) : budget_(budget), bytes_(bytes), id_(id) {}
    MemoryBudget* budget_ = nullptr;
    std::uint64_t bytes_ = 0;
    std::uint64_t id_ = 0;
  };

  // A share of no bytes, held from an item's start: it waits while an item
  // runs alone or waits to, so that such an item is really alone.
  Share enter();
  // Grows a share entered before to `bytes`, waiting until they are free. A
  // request above the whole budget waits until no other share is held and
  // then takes the whole budget: such an item runs alone, never not at all.
  // A share that holds the whole budget already (taken alone) has all it can
  // get and never waits. False when the budget was cancelled meanwhile: the
  // share then holds what it held before.
  bool grow(Share& share, std::uint64_t bytes);
  // enter, then grow.
  Share take(std::uint64_t bytes);
  // Waits until no other share is held and takes the whole budget; no share
  // is entered until it is given back. The caller holds no share itself.
  // None when the budget was cancelled meanwhile.
  std::optional<Share> take_alone();
  // Ends every wait, now and later: the waiting callers return at once
  // (enter with a share of no bytes, grow false, take_alone none). A run
  // that stops cancels its budget, so that no item waits for memory then.
  void cancel();
  bool cancelled() const;

  std::uint64_t total() const { return total_; }
  std::uint64_t in_use() const;
  // How many callers wait in grow, take or take_alone right now.
  std::size_t waiting() const;

 private:
  void give_back(std::uint64_t bytes, std::uint64_t id);
  // Registers a holder; every holder met marks the others and itself.
  std::uint64_t hold(std::unique_lock<std::mutex>& lock);
  // Waits until no share is held and takes the whole budget; false, having
  // taken nothing, when the budget is cancelled.
  bool wait_alone(std::unique_lock<std::mutex>& lock);

  const std::uint64_t total_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t used_ = 0;
  // The held shares, each with whether it met another.
  std::map<std::uint64_t, bool> holders_;
  std::uint64_t next_id_ = 1;
  bool exclusive_ = false;        // a share taken alone is held
  std::uint64_t exclusive_id_ = 0;  // and its id
  bool cancelled_ = false;
  std::size_t alone_waiting_ = 0;  // callers waiting to run alone
  std::size_t waiting_ = 0;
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
