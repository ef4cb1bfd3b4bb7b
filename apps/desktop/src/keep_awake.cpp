#include "keep_awake.h"

#include "timefmt.h"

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

namespace orvanta {

std::optional<std::string> keep_awake_until_rfc3339(const AppHandle& app) {
  WallTime now = app->clock().wall();
  return app->state().keep_awake.with([&](std::optional<KeepAwake>& s) -> std::optional<std::string> {
    if (!s || now >= s->expires_at) return std::nullopt;
    return timefmt::rfc3339_offset(s->expires_at);
  });
}

bool keep_awake_lid_closed(const AppHandle& app) {
  return app->state().keep_awake.with([](std::optional<KeepAwake>& s) { return s && s->lease.has_value(); });
}

}  // namespace orvanta
