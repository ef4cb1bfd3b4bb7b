/*
 * Runs at most one keep-awake session, held in the keep_awake slot of the app state: a caffeinate
 * child, an optional lid-closed lease and the session's times. Starting replaces the slot's
 * content entirely under its lock, whereas stopping only takes the session out under the lock and
 * ends it afterwards. Tray refresh, heartbeat nudge and usage events come after the lock is
 * released. Usage events go to an optional observer first and then to analytics.
 */
#include "keep_awake.h"

#include <unistd.h>

#include <mutex>

#include "analytics.h"
#include "helper.h"
#include "log.h"
#include "timefmt.h"
#include "tray.h"

namespace orvanta {
namespace {

// What is reported about a session once it has ended.
struct Ended {
  uint64_t duration_secs;
  bool lid_closed;
};

std::mutex usage_observer_mutex;
UsageObserver usage_observer;

// Kills and reaps caffeinate and drops the lease (which tells the helper to restore sleep).
Ended end_session(const AppHandle& app, KeepAwake& session) {
  // Must come before the lease is reset below, or lid_closed would always read false.
  Ended e{session_elapsed_secs(session.started_at, app->clock().wall()), session.lease.has_value()};
  (void)session.child.kill();
  (void)session.child.wait();
  // The handle's destructor sets the stop flag and detaches the renewal thread, so this does not
  // wait for that thread to finish.
  session.lease.reset();
  return e;
}

std::expected<platform::Child, std::string> spawn_caffeinate(uint64_t secs) {
  // -w makes caffeinate exit when this process does, even after a crash; -t drops its assertions
  // after secs without any action by the agent.
  auto child =
      platform::spawn("caffeinate", {"-dimsu", "-w", std::to_string(::getpid()), "-t", std::to_string(secs)});
  if (!child) {
    logf("failed to spawn caffeinate: {}", child.error());
    return std::unexpected("caffeinate_spawn: " + child.error());
  }
  return child;
}

// An empty optional means that no lease was asked for, which is a success. When a requested lease
// fails, the child is killed and reaped here, so the caller has nothing to clean up.
std::expected<std::optional<helper::LeaseHandle>, std::string> lease_if(const AppHandle& app, bool lid_closed,
                                                                        platform::Child& child) {
  if (!lid_closed) return std::nullopt;
  auto lease = helper::imp::start_lease(app->paths());
  if (lease) return std::optional<helper::LeaseHandle>(std::move(*lease));
  (void)child.kill();
  (void)child.wait();
  logf("keep_awake: lid-closed lease failed: {}", lease.error());
  return std::unexpected("lid_helper: " + lease.error());
}

// Runs under the keep_awake lock: ends the current session, starts the next one.
std::expected<std::optional<Ended>, std::string> replace_session(const AppHandle& app,
                                                                 std::optional<KeepAwake>& slot,
                                                                 uint64_t secs, bool lid_closed) {
  std::optional<Ended> replaced;
  if (slot) {
    // swap leaves the slot empty, while moving out of an optional would leave it engaged with a
    // moved-from session. Since the slot is emptied before the steps that can fail, an error
    // leaves no session behind.
    std::optional<KeepAwake> old;
    old.swap(slot);
    replaced = end_session(app, *old);
  }
  auto child = spawn_caffeinate(secs);
  if (!child) return std::unexpected(child.error());
  auto lease = lease_if(app, lid_closed, *child);
  if (!lease) return std::unexpected(lease.error());
  auto duration = std::chrono::seconds(secs);
  // The monotonic end serves countdowns, which must not jump when the system time is changed; the
  // wall-clock end is what gets shown as a date.
  MonoTime until = app->clock().mono() + duration;
  WallTime expires_at = app->clock().wall() + duration;
  WallTime started_at = app->clock().wall();
  slot = KeepAwake{std::move(*child), until, std::move(*lease), expires_at, started_at};
  return replaced;
}

void record_stopped(const AppHandle& app, const Ended& e, const char* reason) {
  record_usage(app, "keep_awake_stopped",
               {{"duration_secs", e.duration_secs}, {"reason", reason}, {"lid_closed", e.lid_closed}});
}

}  // namespace

// 0 gives 1, 3600 stays 3600 and 90000 gives 86400.
uint64_t clamp_keep_awake_secs(uint64_t secs) {
  if (secs == 0) return 1;
  return secs < kMaxKeepAwakeSecs ? secs : kMaxKeepAwakeSecs;
}

std::expected<void, std::string> start_keep_awake_for(const AppHandle& app, uint64_t secs, bool lid_closed) {
  uint64_t d = clamp_keep_awake_secs(secs);
  // The lock is held across the whole replacement so that no one sees two sessions or a half-started one.
  auto replaced = app->state().keep_awake.with(
      [&](std::optional<KeepAwake>& slot) { return replace_session(app, slot, d, lid_closed); });
  if (!replaced) return std::unexpected(replaced.error());
  refresh_tray_title(app);
  nudge_heartbeat(app);
  // The outer level is success or error, the inner one tells whether a session was replaced. The
  // old session's stop is recorded before the new one's start, so events keep their real order.
  if (*replaced) record_stopped(app, **replaced, "replaced");
  record_usage(app, "keep_awake_started", {{"lid_closed", lid_closed}});
  return {};
}

void stop_keep_awake(const AppHandle& app) {
  // Whoever empties the slot owns the session, so of two concurrent stops only one ends and
  // records it. Killing and waiting then happen without holding up other users of the lock.
  auto taken = app->state().keep_awake.with([](std::optional<KeepAwake>& slot) {
    std::optional<KeepAwake> out;
    out.swap(slot);
    return out;
  });
  if (taken) record_stopped(app, end_session(app, *taken), "user");
  refresh_tray_title(app);
  nudge_heartbeat(app);
}

// The wall clock can be set back during a session, which would make the difference negative; that
// counts as 0. 59.9 s counts as 59.
uint64_t session_elapsed_secs(WallTime started_at, WallTime now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - started_at).count();
  return secs < 0 ? 0 : static_cast<uint64_t>(secs);
}

std::optional<std::string> keep_awake_until_rfc3339(const AppHandle& app) {
  WallTime now = app->clock().wall();
  return app->state().keep_awake.with([&](std::optional<KeepAwake>& s) -> std::optional<std::string> {
    // A session whose time has run out can still be in the slot, so its presence alone is not
    // enough.
    if (!s || now >= s->expires_at) return std::nullopt;
    return timefmt::rfc3339_offset(s->expires_at);
  });
}

bool keep_awake_lid_closed(const AppHandle& app) {
  return app->state().keep_awake.with([](std::optional<KeepAwake>& s) { return s && s->lease.has_value(); });
}

void set_usage_observer(UsageObserver observer) {
  std::lock_guard lock(usage_observer_mutex);
  usage_observer = std::move(observer);
}

void record_usage(const AppHandle& app, const std::string& event, nlohmann::json properties) {
  UsageObserver observer;
  {
    // The observer is copied under the lock and called outside it, so it may itself call
    // set_usage_observer or record_usage without a deadlock.
    std::lock_guard lock(usage_observer_mutex);
    observer = usage_observer;
  }
  // Has to precede capture, which is handed the properties by move.
  if (observer) observer(event, properties);
  analytics::capture(app, event, std::move(properties));
}

}  // namespace orvanta
