#pragma once
// Giving freed heap memory back to the system.

namespace quorvex::heap {

// True when the process allocates through glibc's own malloc: not when a
// sanitizer's allocator or one the host process preloaded has replaced it.
bool glibc_allocator();

// Returns what the heap holds free to the system (malloc_trim), and does
// nothing under any other allocator: glibc's trim walks glibc's arenas, which
// a replaced malloc never set up. Safe to call from any thread.
void give_back_freed();

}  // namespace quorvex::heap
