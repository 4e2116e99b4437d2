#include "image/blocks.hpp"

#include "image/parallel.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace quorvex::image {

namespace {

struct Kept {
  void* p;
  size_t bytes;  // whole pages
};

// The store never holds more blocks than this.
constexpr size_t kMaxKept = kKeptBlockBytes / kBlockBytes;

// Blocks on their way back to the system, unmapped when this goes (outside
// the store's lock: an unmapping flushes the TLB of every thread).
struct Dropped {
  std::array<Kept, kMaxKept + 1> blocks;
  size_t count = 0;
  void add(Kept k) { blocks[count++] = k; }
  ~Dropped() {
    for (size_t i = 0; i < count; ++i) ::munmap(blocks[i].p, blocks[i].bytes);
  }
};

// Oldest first; every entry at least kBlockBytes, so kMaxKept of them at most.
struct Store {
  std::mutex lock;
  std::array<Kept, kMaxKept> kept{};
  size_t count = 0;
  size_t bytes = 0;
  size_t scopes = 0;

  // Takes entry i out, the order of the rest kept.
  Kept remove(size_t i) {
    const Kept k = kept[i];
    for (size_t j = i + 1; j < count; ++j) kept[j - 1] = kept[j];
    --count;
    bytes -= k.bytes;
    return k;
  }
};

constinit Store g_store;
// Open scopes, read without the store's lock by the plane store.
constinit std::atomic<size_t> g_open_scopes{0};

size_t whole_pages(size_t bytes) {
  static const size_t page = [] {
    const long p = ::sysconf(_SC_PAGESIZE);
    return p > 0 ? size_t(p) : size_t(4096);
  }();
  return (bytes + page - 1) / page * page;
}

}  // namespace

void* take_block(size_t bytes) noexcept {
  if (bytes == 0 || bytes > SIZE_MAX / 2) return nullptr;
  const size_t size = whole_pages(bytes);
  Store& s = g_store;
  Kept other{nullptr, 0};
  {
    const std::lock_guard<std::mutex> hold(s.lock);
    // The latest of the size: its pages are the likeliest still in cache.
    for (size_t i = s.count; i-- > 0;)
      if (s.kept[i].bytes == size) return s.remove(i).p;
    // Else the kept block nearest in size (the first of equals) is made this
    // size: the pages both sizes cover stay, so a new size neither faults in
    // all its pages nor leaves an unused block beside itself.
    const auto gap = [size](size_t b) { return b > size ? b - size : size - b; };
    size_t best = s.count;
    for (size_t i = 0; i < s.count; ++i)
      if (best == s.count || gap(s.kept[i].bytes) < gap(s.kept[best].bytes)) best = i;
    if (best < s.count) other = s.remove(best);
  }
  if (other.p != nullptr) {
    void* p = ::mremap(other.p, other.bytes, size, MREMAP_MAYMOVE);
    if (p != MAP_FAILED) return p;
    ::munmap(other.p, other.bytes);
  }
  // Not populated: the taker writes the block page by page anyway.
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void give_block(void* p, size_t bytes) noexcept {
  if (p == nullptr || bytes == 0) return;
  const size_t size = whole_pages(bytes);
  Dropped gone;
  Store& s = g_store;
  const std::lock_guard<std::mutex> hold(s.lock);
  if (s.scopes == 0 || size < kBlockBytes || size > kKeptBlockBytes) {
    gone.add({p, size});
    return;
  }
  // The oldest go first to make room.
  while (s.bytes + size > kKeptBlockBytes) gone.add(s.remove(0));
  s.kept[s.count++] = {p, size};
  s.bytes += size;
}

KeptBlocks kept_blocks() noexcept {
  const std::lock_guard<std::mutex> hold(g_store.lock);
  return {g_store.count, g_store.bytes};
}

bool keeping_blocks() noexcept { return g_open_scopes.load(std::memory_order_acquire) != 0; }

BlockScope::BlockScope() noexcept {
  const std::lock_guard<std::mutex> hold(g_store.lock);
  ++g_store.scopes;
  g_open_scopes.fetch_add(1, std::memory_order_acq_rel);
}

BlockScope::~BlockScope() {
  {
    Dropped gone;
    const std::lock_guard<std::mutex> hold(g_store.lock);
    g_open_scopes.fetch_sub(1, std::memory_order_acq_rel);
    if (--g_store.scopes != 0) return;
    while (g_store.count > 0) gone.add(g_store.remove(g_store.count - 1));
  }
  // The planes kept for the media analysis go with the last scope too (taken
  // after the store's lock is let go: the plane store checks the count of open
  // scopes under its own lock, so a plane handed back now is not kept).
  detail::drop_kept_planes();
}

}  // namespace quorvex::image
