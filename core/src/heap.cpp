#include "heap.hpp"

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

}  // namespace quorvex::heap
