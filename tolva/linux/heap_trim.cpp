// Returning free heap pages with glibc's malloc_trim, and how much free heap it keeps.
#include "tolva/linux/heap_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tolva {

void trim_heap() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void tune_heap_for_bulk() {
#if defined(__GLIBC__)
  ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
#endif
}

}  // namespace tolva
