// Returning free heap pages with glibc's malloc_trim.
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

}  // namespace tolva
