#include "sys/allocator.h"

#include <cstddef>  // defines __GLIBC__ (through <features.h>) before it is tested below

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvanta::platform {

void tune_allocator() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 128 * 1024;
  constexpr int kArenas = 1;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

}  // namespace orvanta::platform
