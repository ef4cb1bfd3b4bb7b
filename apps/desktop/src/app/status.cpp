/*
 * Builds the status model from shared state and keeps the cached probe results behind it fresh.
 * Readers call read, which copies what is cached; refresh_page_probes_if_stale and
 * capabilities_changed decide whether a worker has to ask the machine again. A refresh must first
 * set its flag in Probes under the lock, and the worker clears it when the results are stored.
 * Machine services are asked outside that lock, so a slow answer does not hold up readers.
 */
#include "app/status.h"

#include <cstdlib>
#include <utility>

#include "base/log.h"
#include "base/threads.h"

namespace orvanta::status {
namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// A moment already past gives zero, not a negative time. Fractions are cut off: 1.9 s left reads
// as 1.
seconds left_until(MonoTime then, MonoTime now) {
  auto left = then - now;
  return left.count() < 0 ? seconds(0) : duration_cast<seconds>(left);
}

// Never probed counts as stale, and so does an age exactly equal to the limit.
bool stale(const std::optional<MonoTime>& at, MonoTime now, seconds max_age) {
  return !at || now - *at >= max_age;
}

// Claims the right to refresh one group of probes: only one refresh of a group runs at a time.
template <class Due, class Flag>
bool claim(const AppHandle& app, Due due, Flag flag) {
  MonoTime now = app->clock().mono();
  // The test and the setting of the flag share one lock; split in two, two callers could both see
  // it clear and both start a worker. A true result obliges the caller to get the flag cleared
  // again.
  return app->state().probes.with([&](Probes& p) {
    if (p.*flag || !due(p, now)) return false;
    p.*flag = true;
    return true;
  });
}

void refresh_page_probes(const AppHandle& app) {
  auto& services = app->services();
  // An autostart query that fails is shown as off.
  bool autostart = services.autostart_is_enabled().value_or(false);
  auto trusted = services.accessibility_trusted();
  auto helper = services.helper_status();
  auto sleep_disabled = services.disablesleep_active();
  // Stamped after the answers are in, so the maximum age counts from the end of the probing.
  MonoTime now = app->clock().mono();
  app->state().probes.with([&](Probes& p) {
    p.autostart_enabled = autostart;
    p.accessibility_trusted = trusted;
    p.helper = std::move(helper);
    p.disablesleep_active = sleep_disabled;
    p.page_probes_at = now;
    p.page_refreshing = false;
  });
}

template <class Body, class Flag>
void refresh_in_background(const AppHandle& app, Body body, Flag flag) {
  bool started =
      spawn_or_report([app, body] { body(app); },
                      [](const char* why) { logf("status: cannot start a probe: {} (non-fatal)", why); });
  // No worker means nobody else will clear the flag, and every later claim would be refused.
  if (!started) app->state().probes.with([&](Probes& p) { p.*flag = false; });
}

void store_capabilities(const AppHandle& app, const platform::Capabilities& caps) {
  MonoTime now = app->clock().mono();
  app->state().probes.with([&](Probes& p) {
    p.capabilities = caps;
    p.capabilities_at = now;
  });
}

// The capabilities, then what the page shows beside them (the lid-closed helper among them), so the two
// agree; repeated while changes arrived during the run. Clears the refreshing flag when done.
void refresh_capabilities(const AppHandle& app) {
  while (true) {
    store_capabilities(app, app->services().capabilities());
    refresh_page_probes(app);
    // Both flags change under one lock. A change that comes before it has set capabilities_again
    // and gets another round; one that comes after finds capabilities_refreshing false and starts
    // its own worker. While more rounds follow, the flag stays set.
    bool again = app->state().probes.with([](Probes& p) {
      bool more = std::exchange(p.capabilities_again, false);
      p.capabilities_refreshing = more;
      return more;
    });
    if (!again) return;
  }
}

std::optional<KeepAwakeView> keep_awake_view(const AppHandle& app, MonoTime now) {
  return app->state().keep_awake.with([&](std::optional<KeepAwake>& s) -> std::optional<KeepAwakeView> {
    if (!s) return std::nullopt;
    return KeepAwakeView{left_until(s->until, now), s->lid_closed, s->expires_at};
  });
}

std::optional<PendingView> pending_view(const AppHandle& app, MonoTime now) {
  return app->state().pending.with([&](std::optional<PendingAction>& p) -> std::optional<PendingView> {
    if (!p) return std::nullopt;
    return PendingView{p->action, left_until(p->fire_at, now)};
  });
}

std::optional<seconds> heartbeat_age(const AppHandle& app, MonoTime now) {
  auto last = app->state().last_heartbeat_ok.get();
  if (!last) return std::nullopt;
  auto age = duration_cast<seconds>(now - *last);
  // The heartbeat is read after now was taken, so a newer one can lie ahead of it; that counts as
  // age zero.
  return age.count() < 0 ? seconds(0) : age;
}

}  // namespace

void refresh_appearance(const AppHandle& app) {
  // Capabilities are asked here only until some are stored; after that each call costs just the
  // appearance query.
  bool need_caps = !app->state().probes.with([](Probes& p) { return p.capabilities.has_value(); });
  std::optional<platform::Capabilities> caps;
  if (need_caps) caps = app->services().capabilities();
  Appearance appearance = app->services().appearance();
  MonoTime now = app->clock().mono();
  app->state().probes.with([&](Probes& p) {
    p.appearance = appearance;
    // Checked again because another thread may have stored capabilities while this one was asking;
    // those are kept.
    if (caps && !p.capabilities) {
      p.capabilities = caps;
      p.capabilities_at = now;
    }
  });
}

ConnState derive_conn_state(const AppHandle& app) {
  AppState& st = app->state();
  if (!st.server.with([](const std::optional<ServerCtx>& s) { return s.has_value(); }))
    return ConnState::Pairing;
  auto last_ok = st.last_heartbeat_ok.get();
  uint32_t failures = st.heartbeat_failures.get();
  // Freshness is judged first, failures second. With a last success 40 s ago, one failure still
  // reads Online and two read Reconnecting; at 80 s the state is Offline whatever the count.
  if (last_ok && app->clock().mono() - *last_ok <= kFreshHeartbeat)
    return failures <= 1 ? ConnState::Online : ConnState::Reconnecting;
  return ConnState::Offline;
}

const char* conn_name(ConnState s) {
  switch (s) {
    case ConnState::Pairing:
      return "pairing";
    case ConnState::Online:
      return "online";
    case ConnState::Reconnecting:
      // This name is for the connection only; it is unrelated to degraded(), which looks at
      // capabilities.
      return "degraded";
    case ConnState::Offline:
      return "offline";
  }
  return "pairing";
}

bool degraded(const Probes& probes) {
  if (!probes.capabilities) return false;
  const auto& c = *probes.capabilities;
  return !(c.can_keep_awake && c.can_lock_screen && c.can_sleep_machine);
}

StatusModel read(const AppHandle& app) {
  AppState& st = app->state();
  // One clock reading serves both countdowns and the heartbeat age, so they agree with each other.
  // The members are locked one after another, so the model is not a snapshot of a single instant.
  MonoTime now = app->clock().mono();
  StatusModel m;
  m.conn = derive_conn_state(app);
  m.pairing_text = st.pairing_status.get();
  m.remote_enabled = st.remote_enabled.get();
  m.show_seconds = st.keep_awake_show_seconds.get();
  m.keep_awake = keep_awake_view(app, now);
  m.pending = pending_view(app, now);
  m.heartbeat_age = heartbeat_age(app, now);
  m.probes = st.probes.get();
  m.degraded = degraded(m.probes);
  return m;
}

void refresh_page_probes_if_stale(const AppHandle& app) {
  auto caps_due = [](const Probes& p, MonoTime now) {
    return stale(p.capabilities_at, now, kCapabilitiesMaxAge);
  };
  // Capabilities go first because their refresh also renews the page's probes; the shorter limit
  // matters only when this claim fails.
  if (claim(app, caps_due, &Probes::capabilities_refreshing)) {
    refresh_in_background(app, refresh_capabilities, &Probes::capabilities_refreshing);
    return;  // the page's probes come with it
  }
  auto due = [](const Probes& p, MonoTime now) { return stale(p.page_probes_at, now, kPageProbesMaxAge); };
  if (claim(app, due, &Probes::page_refreshing))
    refresh_in_background(app, refresh_page_probes, &Probes::page_refreshing);
}

void capabilities_changed(const AppHandle& app) {
  // During a refresh the change is only noted, and any number of them lead to one more round.
  // Otherwise the flag is claimed here without an age check, since a change makes even fresh
  // answers doubtful.
  bool start = app->state().probes.with([](Probes& p) {
    if (p.capabilities_refreshing) {
      p.capabilities_again = true;
      return false;
    }
    p.capabilities_refreshing = true;
    return true;
  });
  if (start) refresh_in_background(app, refresh_capabilities, &Probes::capabilities_refreshing);
}

void refresh_now(const AppHandle& app) {
  // Stored first, so refresh_appearance finds them known and does not ask a second time.
  store_capabilities(app, app->services().capabilities());
  refresh_appearance(app);
  refresh_page_probes(app);
}

void start_probing(const AppHandle& app) {
  spawn_or_abort([app] {
    // The watch holds the app weakly: the services belong to the app.
    app->services().watch_capabilities([weak = std::weak_ptr<App>(app)] {
      if (auto alive = weak.lock()) capabilities_changed(alive);
    });
    if (auto warning = app->services().lid_closed_stuck_warning()) log_line(*warning);
    // Runs after the watch is set, so a change during the first probes still triggers a refresh.
    refresh_now(app);
  });
}

std::string dashboard_url() {
  if (const char* v = std::getenv("ORVANTA_DASHBOARD_URL")) return v;
  return ORVANTA_BUILD_DASHBOARD_URL;
}

}  // namespace orvanta::status
