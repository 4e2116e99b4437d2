#pragma once
// Records the largest single allocation made through operator new, so tests
// can check that hostile headers are refused before any large allocation.
// Include in exactly one source file of a test program.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_probe {
inline std::atomic<size_t> largest{0};
inline void reset() { largest.store(0); }
inline void note(size_t n) {
  size_t seen = largest.load(std::memory_order_relaxed);
  while (n > seen && !largest.compare_exchange_weak(seen, n, std::memory_order_relaxed)) {
  }
}
// Called through a pointer the compiler cannot see into, so that it does not
// pair the replaced operators below with malloc and free.
inline void (*volatile release)(void*) = std::free;
}  // namespace alloc_probe

void* operator new(std::size_t n) {
  alloc_probe::note(n);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { alloc_probe::release(p); }
void operator delete[](void* p) noexcept { alloc_probe::release(p); }
void operator delete(void* p, std::size_t) noexcept { alloc_probe::release(p); }
void operator delete[](void* p, std::size_t) noexcept { alloc_probe::release(p); }
