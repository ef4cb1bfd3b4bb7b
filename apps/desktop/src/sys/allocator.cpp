#include "sys/allocator.h"

#include <cstddef>  // defines __GLIBC__ (through <features.h>) before it is tested below

#if defined(__GLIBC__)
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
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

#if defined(__GLIBC__)
namespace {

constexpr const char* kStartedAgain = "ORVANTA_STARTED_AGAIN";  // names the variables set for the new image

// Takes the listed variables (comma-separated) and the marker away.
void unset_listed(const std::string& list) {
  gchar** names = g_strsplit(list.c_str(), ",", -1);
  for (gchar** name = names; *name; ++name)
    if (**name) ::unsetenv(*name);
  g_strfreev(names);
  ::unsetenv(kStartedAgain);
}

}  // namespace
#endif

void restart_with_lean_runtime([[maybe_unused]] char** argv) {
#if defined(__GLIBC__)
  if (const char* set = std::getenv(kStartedAgain)) return unset_listed(set);
  if (!argv || !argv[0]) return;
  struct Setting {
    const char* name;
    const char* value;
    bool wanted;
  };
  const Setting settings[] = {
      {"G_SLICE", "always-malloc", glib_check_version(2, 76, 0) != nullptr},
      {"GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", true},
  };
  std::string set;
  for (const auto& s : settings) {
    if (!s.wanted || std::getenv(s.name)) continue;  // whoever set it knows better
    if (::setenv(s.name, s.value, 1) != 0) continue;
    set += set.empty() ? s.name : std::string(",") + s.name;
  }
  if (set.empty()) return;
  // The program's own path: started through /proc/self/exe it would be named "exe" in every process list.
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0 && ::setenv(kStartedAgain, set.c_str(), 1) == 0) {
    path[n] = '\0';
    ::execv(path, argv);
  }
  unset_listed(set);  // not started again: go on as this image, with the environment it was given
#endif
}

void release_free_memory() {
#if defined(__GLIBC__)
  (void)malloc_trim(0);
#endif
}

void release_unused_stack() {
#if defined(__GLIBC__)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (got != 0 || !low) return;
  // A page below this frame stays: it holds this function's locals and the frame of madvise's own call,
  // which must still be there when the call returns.
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t kMargin = page;
  auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  auto bottom = reinterpret_cast<uintptr_t>(low);
  if (sp < bottom + kMargin + page) return;
  uintptr_t end = (sp - kMargin) & ~(page - 1);
  uintptr_t start = (bottom + page - 1) & ~(page - 1);
  if (end > start) (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
#endif
}

}  // namespace orvanta::platform
