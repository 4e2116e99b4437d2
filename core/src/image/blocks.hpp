#pragma once
// Large working buffers (spectrum grids, planes of the shift estimate) as
// whole pages mapped from the system, and a bounded process-wide store of
// the ones given back, from which the next request of the same page count is
// served; a request of another size takes the kept block nearest in size,
// remapped to its size (the pages both cover stay). A fresh mapping costs a
// page fault and a cleared page for every 4 KiB it holds and its return a TLB
// flush on every thread; a batch makes the same sizes pair after pair, so a
// kept block serves the next pair at no cost.
//
// Blocks are kept only while a `BlockScope` is open (a batch, a compare run)
// and at most `kKeptBlockBytes` of them: the last scope to close gives every
// kept block back to the system. With no scope open, a given-back block goes
// back at once.
//
// A block comes as it was left: a block from the store holds what its last
// user wrote (and zeros where it grew), a fresh one zeros. Whoever reads a
// sample writes it first.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>

namespace quorvex::image {

// The bytes of kept blocks never exceed this.
inline constexpr size_t kKeptBlockBytes = size_t(48) << 20;

// `bytes` (more than 0) of page-aligned memory: a kept block of the same page
// count, else a kept block remapped to this size, else a fresh mapping;
// nullptr when the system refuses.
void* take_block(size_t bytes) noexcept;
// Gives back a block of take_block(bytes), with the same `bytes`.
void give_block(void* p, size_t bytes) noexcept;

// What the store holds now: its blocks and their bytes.
struct KeptBlocks {
  size_t blocks = 0;
  size_t bytes = 0;
};
KeptBlocks kept_blocks() noexcept;

// Whether a BlockScope is open now: what is given back may be kept.
bool keeping_blocks() noexcept;

// While one is open, given-back blocks are kept (within the bound). Scopes
// nest and may open and close on any thread.
class BlockScope {
 public:
  BlockScope() noexcept;
  ~BlockScope();
  BlockScope(const BlockScope&) = delete;
  BlockScope& operator=(const BlockScope&) = delete;
};

// Buffers of this many bytes and more are blocks; smaller ones come from the heap.
inline constexpr size_t kBlockBytes = size_t(1) << 20;

// Buffers of kBlockBytes and more as blocks, smaller ones from the heap.
template <class T>
struct BlockAllocator {
  using value_type = T;
  BlockAllocator() = default;
  template <class U>
  BlockAllocator(const BlockAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    if (n * sizeof(T) < kBlockBytes) return std::allocator<T>().allocate(n);
    void* p = take_block(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t n) noexcept {
    if (n * sizeof(T) < kBlockBytes) return std::allocator<T>().deallocate(p, n);
    give_block(p, n * sizeof(T));
  }
  friend bool operator==(const BlockAllocator&, const BlockAllocator&) = default;
};

// An owned array of `size()` T (a trivial type), not filled: a block from
// kBlockBytes on, else from the heap.
template <class T>
class BlockArray {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
 public:
  BlockArray() = default;
  explicit BlockArray(size_t n) : p_(n == 0 ? nullptr : BlockAllocator<T>().allocate(n)), n_(n) {}
  BlockArray(BlockArray&& o) noexcept : p_(o.p_), n_(o.n_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  BlockArray& operator=(BlockArray&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = o.p_;
      n_ = o.n_;
      o.p_ = nullptr;
      o.n_ = 0;
    }
    return *this;
  }
  ~BlockArray() { reset(); }
  void reset() noexcept {
    if (p_ != nullptr) BlockAllocator<T>().deallocate(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  T* get() const noexcept { return p_; }
  size_t size() const noexcept { return n_; }
  T& operator[](size_t i) const noexcept { return p_[i]; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace quorvex::image
