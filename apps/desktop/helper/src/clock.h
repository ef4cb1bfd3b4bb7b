#pragma once

#include <chrono>

namespace orvanta::helperd {

// The system's uptime clock: monotonic, and it does not advance while the machine sleeps, so a lease is not
// counted as lapsed for time the agent could not have renewed it in.
struct UptimeClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<UptimeClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

using Instant = UptimeClock::time_point;
using Duration = std::chrono::nanoseconds;

// now - since, or zero when that would be negative.
Duration elapsed(Instant since, Instant now);

}  // namespace orvanta::helperd
