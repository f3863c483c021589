#include "web/host_memory.h"

#include <cstdlib>  // defines __GLIBC__ on a glibc system

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vdiskd::web {

void return_free_memory() {
#if defined(__GLIBC__)
  // Freed blocks of the size a long head takes stay in glibc's heaps once its mmap threshold has
  // risen past them, and a thread's heap is not trimmed by free() while a small live block sits
  // above them; the trim hands their pages back.
  malloc_trim(0);
#endif
}

}  // namespace vdiskd::web
