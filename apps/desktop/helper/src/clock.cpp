#include "clock.h"

#include <time.h>

namespace orvanta::helperd {

UptimeClock::time_point UptimeClock::now() noexcept {
#if defined(__APPLE__)
  return time_point(duration(clock_gettime_nsec_np(CLOCK_UPTIME_RAW)));
#else
  // CLOCK_MONOTONIC stands still during suspend on Linux (CLOCK_BOOTTIME is the one that does not).
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
#endif
}

Duration elapsed(Instant since, Instant now) {
  return now > since ? now - since : Duration::zero();
}

}  // namespace orvanta::helperd
