/*
 * Tells whether glibc's own malloc serves the process, so that malloc_trim runs only then, and
 * keeps a process-wide count of allocation failures in one relaxed atomic counter.
 */
#include "heap.hpp"

#include <atomic>
#include <cstdlib>  // defines __GLIBC__ under glibc

#ifdef __GLIBC__
#include <dlfcn.h>
#include <malloc.h>
#endif

namespace quorvex::heap {

bool glibc_allocator() {
#ifdef __GLIBC__
  // The malloc every caller reaches against the one libc itself defines.
  static const bool own = [] {
    // RTLD_NOLOAD returns a handle only for a libc already loaded, never loading one; the answer
    // is computed once, on the first call.
    void* libc = dlopen("libc.so.6", RTLD_LAZY | RTLD_NOLOAD);
    if (libc == nullptr) return false;
    void* in_libc = dlsym(libc, "malloc");
    void* in_use = dlsym(RTLD_DEFAULT, "malloc");
    dlclose(libc);
    return in_libc != nullptr && in_libc == in_use;
  }();
  return own;
#else
  return false;
#endif
}

void give_back_freed() {
#ifdef __GLIBC__
  if (glibc_allocator()) malloc_trim(0);
#endif
}

namespace {
// Relaxed order suffices: the counter orders no other memory.
std::atomic<std::uint64_t> allocation_failures_seen{0};
}  // namespace

void note_allocation_failure() { allocation_failures_seen.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t allocation_failures() { return allocation_failures_seen.load(std::memory_order_relaxed); }

}  // namespace quorvex::heap
