#include "sys/allocator.h"

#include <cstddef>  // defines __GLIBC__ (through <features.h>) before it is tested below

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>
#endif

#include <glib.h>

namespace orvanta::platform {

void tune_allocator() {
#if defined(__GLIBC__)
  constexpr int kMmapThreshold = 128 * 1024;
  constexpr int kArenas = 1;
  mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  mallopt(M_ARENA_MAX, kArenas);
#endif
}

void use_malloc_for_glib_slices([[maybe_unused]] char** argv) {
#if defined(__GLIBC__)
  constexpr const char* kSlice = "G_SLICE";
  constexpr const char* kStartedAgain = "ORVANTA_STARTED_FOR_GLIB_SLICES";
  if (std::getenv(kStartedAgain)) {
    ::unsetenv(kStartedAgain);
    ::unsetenv(kSlice);
    return;
  }
  if (std::getenv(kSlice) || !glib_check_version(2, 76, 0) || !argv || !argv[0]) return;
  if (::setenv(kSlice, "always-malloc", 1) != 0 || ::setenv(kStartedAgain, "1", 1) != 0) return;
  ::execv("/proc/self/exe", argv);
  ::unsetenv(kStartedAgain);  // not started again: go on as this image
  ::unsetenv(kSlice);
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

}  // namespace orvanta::platform
