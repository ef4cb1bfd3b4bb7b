/*
 * Keeps at most one keep-awake session in the shared keep_awake slot and records usage when
 * sessions start and end. Starting, stopping and expiring all go through the slot's lock, and a
 * session is ended only after it has been swapped out, so two callers cannot end the same one. The
 * tray, the heartbeat and the usage records are dealt with after the lock is released. Expiry
 * follows the monotonic clock, while the reported duration comes from the wall clock.
 */
#include "commands/keep_awake.h"

#include "app/tray_view.h"
#include "cloud/analytics.h"

namespace orvanta {
namespace {

// What is reported about a session once it has ended.
struct Ended {
  uint64_t duration_secs;
  bool lid_closed;
};

// Releases the machine's hold (which also ends a lid-closed lease) and says what ran.
Ended end_session(const AppHandle& app, KeepAwake& session, platform::HoldEnd how) {
  Ended e{session_elapsed_secs(session.started_at, app->clock().wall()), session.lid_closed};
  if (session.hold) session.hold->release(how);
  session.hold.reset();
  return e;
}

// Runs under the keep_awake lock: ends the current session, starts the next one.
std::expected<std::optional<Ended>, std::string> replace_session(const AppHandle& app,
                                                                 std::optional<KeepAwake>& slot,
                                                                 uint64_t secs, bool lid_closed) {
  std::optional<Ended> replaced;
  // The old hold is released before the new one is requested. If the request fails, the slot stays
  // empty and the old session is not brought back.
  if (slot) {
    std::optional<KeepAwake> old;
    old.swap(slot);
    replaced = end_session(app, *old, platform::HoldEnd::Replaced);
  }
  auto hold = app->services().hold_awake(secs, lid_closed);
  if (!hold) return std::unexpected(hold.error());
  auto duration = std::chrono::seconds(secs);
  // Both times are read after the hold is granted, so waiting for it does not shorten the session.
  MonoTime until = app->clock().mono() + duration;
  WallTime started_at = app->clock().wall();
  slot = KeepAwake{std::move(*hold), until, lid_closed, started_at + duration, started_at};
  return replaced;
}

void record_stopped(const AppHandle& app, const Ended& e, const char* reason) {
  analytics::record_usage(
      app, "keep_awake_stopped",
      {{"duration_secs", e.duration_secs}, {"reason", reason}, {"lid_closed", e.lid_closed}});
}

void changed(const AppHandle& app) {
  refresh_tray(app);
  nudge_heartbeat(app);
}

}  // namespace

uint64_t clamp_keep_awake_secs(uint64_t secs) {
  if (secs == 0) return 1;
  return secs < kMaxKeepAwakeSecs ? secs : kMaxKeepAwakeSecs;
}

std::expected<void, std::string> start_keep_awake_for(const AppHandle& app, uint64_t secs, bool lid_closed) {
  // Clamped before use, which keeps the later additions to clock times small: a request for 90000
  // seconds runs for 86400.
  uint64_t d = clamp_keep_awake_secs(secs);
  // The lock is held across the whole replacement so that no one sees two sessions or a half-started one.
  auto replaced = app->state().keep_awake.with(
      [&](std::optional<KeepAwake>& slot) { return replace_session(app, slot, d, lid_closed); });
  // The display and heartbeat are updated on failure too, because an earlier session may have
  // ended on the way.
  if (!replaced) {
    changed(app);
    return std::unexpected(replaced.error());
  }
  changed(app);
  // The outer value says the start worked, the inner one whether a session was replaced. Its stop
  // is recorded before the new start.
  if (*replaced) record_stopped(app, **replaced, "replaced");
  analytics::record_usage(app, "keep_awake_started", {{"lid_closed", lid_closed}});
  return {};
}

void stop_keep_awake(const AppHandle& app, platform::HoldEnd how) {
  // Only the swap happens under the lock; the hold is released afterwards. If nothing was running,
  // only the refresh below remains.
  auto taken = app->state().keep_awake.with([](std::optional<KeepAwake>& slot) {
    std::optional<KeepAwake> out;
    out.swap(slot);
    return out;
  });
  if (taken) record_stopped(app, end_session(app, *taken, how), "user");
  changed(app);
}

void expire_keep_awake(const AppHandle& app) {
  MonoTime now = app->clock().mono();
  // Test and removal share one lock, so a session started in the meantime cannot be ended on the
  // old one's deadline.
  auto ended = app->state().keep_awake.with([&](std::optional<KeepAwake>& session) -> std::optional<Ended> {
    if (!session) return std::nullopt;
    bool lapsed = session->hold && session->hold->lapsed();
    // A session ends at its deadline, not just after it, and earlier if the hold has lapsed.
    if (!lapsed && now < session->until) return std::nullopt;
    std::optional<KeepAwake> done;
    done.swap(session);
    return end_session(app, *done, platform::HoldEnd::Expired);
  });
  if (!ended) return;
  nudge_heartbeat(app);
  record_stopped(app, *ended, "timer");
}

uint64_t session_elapsed_secs(WallTime started_at, WallTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
  // The wall clock can be set back during a session: a difference of -5 gives 0 instead of
  // wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace orvanta
