#pragma once

namespace orvanta::testing {

// Sanitizer runtimes keep freed memory in quarantine and shadow every byte, so resident-size figures of a
// sanitized build say nothing about the product; memory bounds are checked in the normal build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresMeaningful = false;
#else
inline constexpr bool kMemoryFiguresMeaningful = true;
#endif

}  // namespace orvanta::testing
