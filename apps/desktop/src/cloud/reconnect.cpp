#include "cloud/reconnect.h"

namespace orvanta::reconnect {

std::chrono::nanoseconds jitter(std::chrono::nanoseconds base, uint64_t seed) {
  if (base.count() == 0) return base;
  double factor = 0.85 + (static_cast<double>(seed % 10001) / 10000.0) * 0.3;
  double secs = std::chrono::duration<double>(base).count() * factor;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(secs));
}

uint64_t wall_seed() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<uint64_t>(nanos % 1'000'000'000);
}

}  // namespace orvanta::reconnect
