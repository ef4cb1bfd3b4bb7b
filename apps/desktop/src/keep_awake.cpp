#include "keep_awake.h"

namespace orvanta {

std::expected<void, std::string> start_keep_awake_for(const AppHandle&, uint64_t, bool) {
  return std::unexpected("keep_awake: not available yet");
}

void stop_keep_awake(const AppHandle&) {}

uint64_t session_elapsed_secs(WallTime started_at, WallTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace orvanta
