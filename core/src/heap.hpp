#pragma once
// Giving freed heap memory back to the system, and the count of allocation
// failures that were turned into failure values.
#include <cstdint>

namespace quorvex::heap {

// True when the process allocates through glibc's own malloc: not when a
// sanitizer's allocator or one the host process preloaded has replaced it.
bool glibc_allocator();

// Returns what the heap holds free to the system (malloc_trim), and does
// nothing under any other allocator: glibc's trim walks glibc's arenas, which
// a replaced malloc never set up. Safe to call from any thread.
void give_back_freed();

// Allocation failures that a step met and turned into a failure value of its
// own (a comparison refused, an image not encoded) instead of letting
// std::bad_alloc go on: each such step calls note_allocation_failure, and a
// caller compares allocation_failures() before and after a piece of work to
// learn, without reading any text, that memory ran short meanwhile.
void note_allocation_failure();
std::uint64_t allocation_failures();

}  // namespace quorvex::heap
