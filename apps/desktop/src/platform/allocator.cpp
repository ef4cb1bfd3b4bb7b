/*
 * Fixes glibc's mmap threshold at 128 KiB, so larger buffers go back to the system when freed.
 */
#include "platform/make.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace orvanta::platform {

void keep_large_buffers_returnable() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

}  // namespace orvanta::platform
