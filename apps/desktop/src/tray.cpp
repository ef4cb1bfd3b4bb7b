/*
 * Builds the tray menu, carries out its clicks and keeps its texts, icon and title current. A
 * detached thread calls tick once per interval: after the wake check, keep_awake_step and
 * pending_step fill a TrayView, apply_menu writes it to the menu items, and the same view decides
 * icon and title. Clicks arrive in dispatch_menu_event by item id. The session, the pending action
 * and the flags live in the shared AppState. Toggling remote commands refreshes icon and title at
 * once, while the menu texts follow on the next tick.
 */
#include "tray.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include "analytics.h"
#include "commands.h"
#include "events.h"
#include "files.h"
#include "keep_awake.h"
#include "log.h"
#include "machine.h"
#include "diagnostics.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "status_icon.h"
#include "update.h"

namespace orvanta {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Greatest age at which the last successful heartbeat still counts as a live connection.
constexpr auto kFreshHeartbeat = milliseconds(75'000);
constexpr auto kTickGapReported = milliseconds(1'500);
// A gap has to exceed this to be treated as a wake; a 2 s gap is logged and has no other effect.
constexpr auto kWakeGap = milliseconds(3'000);

platform::MenuEntry item(const char* id, const char* text, bool enabled) {
  return {id, text, enabled, false};
}
platform::MenuEntry separator() {
  return {"", "", false, true};
}

void start_fixed_keep_awake(const AppHandle& app, uint64_t secs) {
  (void)start_keep_awake_for(app, secs, false);
}

// Menu texts computed by one tick.
struct TrayView {
  // Empty means no session is running, while zero means one is in its last second.
  std::optional<seconds> keep_awake_left;
  bool lid_closed = false;
  std::optional<std::string> pending_action;
  std::optional<seconds> pending_left;
  ConnState state = ConnState::Pairing;
  bool remote_enabled = true;
  bool show_seconds = false;
};

// Wall time moves on while the machine sleeps, so a sleep shows up as a long gap between two
// ticks.
void detect_wake_gap(const AppHandle& app) {
  AppState& st = app->state();
  WallTime now = app->clock().wall();
  auto gap = st.last_tick_wall.with([&](WallTime& last) {
    // The stored time is replaced even when the clock went back, so the next tick measures from
    // the new setting instead of from a time still ahead.
    auto g = now - last;
    last = now;
    return g.count() < 0 ? std::chrono::system_clock::duration::zero() : g;
  });
  auto gap_ms = duration_cast<milliseconds>(gap);
  // A gap of 2'345 ms is logged as "tick gap 2.345s".
  if (gap_ms >= kTickGapReported) logf("tick gap {}.{:03}s", gap_ms.count() / 1000, gap_ms.count() % 1000);
  if (gap_ms <= kWakeGap) return;
  size_t n = events::reconcile_pending(app, "wake_reconcile");
  logf("wake gap {}s: reconciled {} pending event(s)", gap_ms.count() / 1000, n);
  for (auto* channel : {&st.heartbeat_wake, &st.commands_wake}) {
    // A channel without a sender is skipped.
    if (auto sender = channel->get()) sender->send();
  }
}

// Ends a session whose caffeinate exited or whose time is up; otherwise reads its remaining time.
void keep_awake_step(const AppHandle& app, TrayView& view) {
  // Carries the figures for analytics out of the callback, because the session itself is gone by
  // then.
  struct Ended {
    uint64_t duration_secs;
    bool lid_closed;
  };
  MonoTime mono_now = app->clock().mono();
  auto ended = app->state().keep_awake.with([&](std::optional<KeepAwake>& session) -> std::optional<Ended> {
    if (!session) return std::nullopt;
    // A poll that fails, or that has no exit status yet, counts as still running; the time limit
    // then still ends the session.
    auto status = session->child.try_wait();
    bool exited = status && status->has_value();
    if (!exited && mono_now < session->until) {
      // The test above makes this difference positive. The cast drops part seconds, so 59.9 s is
      // shown as 59.
      view.keep_awake_left = duration_cast<seconds>(session->until - mono_now);
      view.lid_closed = session->lease.has_value();
      return std::nullopt;
    }
    std::optional<KeepAwake> done;
    // Empties the shared slot, so no session is left there once the callback returns; done owns it
    // during the teardown.
    done.swap(session);
    // Has to be built before the lease is reset below, since lid_closed is read from it.
    Ended e{session_elapsed_secs(done->started_at, app->clock().wall()), done->lease.has_value()};
    (void)done->child.kill();
    (void)done->child.wait();
    // Reached whatever kill and wait returned: a child that had already exited still gets its
    // pipes closed and its lease released.
    done->child.close_pipes();
    done->lease.reset();
    return e;
  });
  // The heartbeat nudge and the analytics event follow only on the tick that ended the session,
  // and run outside the keep_awake callback.
  if (!ended) return;
  nudge_heartbeat(app);
  analytics::capture(
      app, "keep_awake_stopped",
      {{"duration_secs", ended->duration_secs}, {"reason", "timer"}, {"lid_closed", ended->lid_closed}});
}

// Sets both pending fields or neither, which apply_menu relies on when it reads pending_left after
// testing only pending_action.
void pending_step(const AppHandle& app, TrayView& view) {
  MonoTime mono_now = app->clock().mono();
  app->state().pending.with([&](std::optional<PendingAction>& p) {
    if (!p) return;
    view.pending_action = p->action;
    auto left = p->fire_at - mono_now;
    // An overdue action is held at zero, because the count is later cast to an unsigned type,
    // where a negative value would become huge.
    view.pending_left = left.count() < 0 ? seconds(0) : duration_cast<seconds>(left);
  });
}

std::string status_line(const AppHandle& app, ConnState state) {
  switch (state) {
    case ConnState::Online:
      return "Status: Online";
    case ConnState::Reconnecting:
      return "Status: Reconnecting…";
    case ConnState::Offline:
      return "Status: Offline";
    case ConnState::Pairing:
      break;
  }
  // While pairing, the line is the text last stored by set_pairing_status.
  return app->state().pairing_status.get();
}

// Writes every changeable text and enabled state from the view. Failed updates are ignored, as the
// next tick writes them all again.
void apply_menu(const AppHandle& app, const TrayView& v) {
  auto& shell = app->shell();
  const TrayItems& items = app->state().items;
  (void)shell.set_menu_text(items.status, status_line(app, v.state));
  (void)shell.set_menu_text(items.remote_status,
                            v.remote_enabled ? "Remote Commands: Enabled" : "Remote Commands: Disabled");
  (void)shell.set_menu_text(items.toggle_remote,
                            v.remote_enabled ? "Disable Remote Commands" : "Enable Remote Commands");
  // One optional drives both the text and the Stop item, so the item can be clicked only while a
  // session is shown.
  if (v.keep_awake_left) {
    std::string line =
        "Keep Awake: " +
        format_keep_awake_remaining(static_cast<uint64_t>(v.keep_awake_left->count()), v.show_seconds) +
        " remaining";
    if (v.lid_closed) line += " · lid closed";
    (void)shell.set_menu_text(items.keep_awake_status, line);
  } else {
    (void)shell.set_menu_text(items.keep_awake_status, "Keep Awake: off");
  }
  (void)shell.set_menu_enabled(items.stop_keep_awake, v.keep_awake_left.has_value());
  if (v.pending_action) {
    std::string countdown = format_countdown(static_cast<uint64_t>(v.pending_left->count()));
    (void)shell.set_menu_text(items.pending_status,
                              "Pending: " + pending_action_label(*v.pending_action) + " in " + countdown);
    (void)shell.set_menu_text(items.cancel_pending, "Cancel Pending Action (" + countdown + ")");
  } else {
    (void)shell.set_menu_text(items.pending_status, "Pending: none");
    (void)shell.set_menu_text(items.cancel_pending, "Cancel Pending Action");
  }
  (void)shell.set_menu_enabled(items.cancel_pending, v.pending_action.has_value());
  // Turning remote commands off greys out the three local lock and sleep items as well.
  for (const auto* id : {&items.lock_now, &items.sleep_now, &items.lock_sleep})
    (void)shell.set_menu_enabled(*id, v.remote_enabled);
}

// Only reads the time left: unlike keep_awake_step it neither polls the child nor ends an expired
// session, which is reported as zero until the tick removes it.
std::optional<seconds> keep_awake_remaining(const AppHandle& app) {
  MonoTime now = app->clock().mono();
  return app->state().keep_awake.with([&](std::optional<KeepAwake>& s) -> std::optional<seconds> {
    if (!s) return std::nullopt;
    auto left = s->until - now;
    return left.count() < 0 ? seconds(0) : duration_cast<seconds>(left);
  });
}

}  // namespace

// Holds the texts and states shown until the first tick rewrites them. Each id that can be clicked
// has to match a comparison in dispatch_menu_event.
std::vector<platform::MenuEntry> tray_menu() {
  return {item("status", "Pairing…", false),
          item("remote_status", "Remote Commands: Enabled", false),
          item("keep_awake_status", "Keep Awake: off", false),
          item("pending_status", "Pending: none", false),
          separator(),
          item("start_keep_awake_30", "Keep Awake for 30 min", true),
          item("start_keep_awake_60", "Keep Awake for 1h", true),
          item("start_keep_awake_120", "Keep Awake for 2h", true),
          item("start_keep_awake_custom", "Keep Awake (Custom)…", true),
          item("stop_keep_awake", "Stop Keep Awake", false),
          separator(),
          item("lock_now", "Lock Now", true),
          item("sleep_now", "Sleep Now", true),
          item("lock_sleep", "Lock + Sleep", true),
          item("media_play_pause", "Play / Pause", true),
          separator(),
          item("cancel_pending", "Cancel Pending Action", false),
          item("toggle_remote", "Disable Remote Commands", true),
          item("open_dashboard", "Open Dashboard", true),
          separator(),
          item("settings", "Settings…", true),
          item("diagnostics", "Diagnostics", true),
          item("check_updates", "Check for Updates…", true),
          separator(),
          item("quit", "Quit Orvanta", true)};
}

// Maps an item id to its action; an id that matches no comparison does nothing.
void dispatch_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "start_keep_awake_30") return start_fixed_keep_awake(app, 1800);
  if (id == "start_keep_awake_60") return start_fixed_keep_awake(app, 3600);
  if (id == "start_keep_awake_120") return start_fixed_keep_awake(app, 7200);
  // The custom entry starts no session itself; it opens the same window as the settings entry.
  if (id == "start_keep_awake_custom" || id == "settings") return open_settings_window(app);
  if (id == "stop_keep_awake") return stop_keep_awake(app);
  if (id == "lock_now") return lock_now(app);
  if (id == "sleep_now") return sleep_now(app);
  if (id == "lock_sleep") return lock_sleep(app);
  if (id == "media_play_pause") return (void)media_play_pause(app);
  if (id == "cancel_pending") return commands::cancel_pending_via_tray(app);
  if (id == "toggle_remote") return toggle_remote_enabled(app);
  if (id == "open_dashboard") return open_dashboard(app);
  if (id == "diagnostics") return diagnostics::export_diagnostics_from_tray(app);
  if (id == "check_updates") return update::check_from_tray(app);
  if (id == "quit") return quit(app);
}

// Without a server context the state is Pairing, whatever the heartbeat fields hold. Otherwise age
// decides first: a success 40 s ago is Online with up to one failure and Reconnecting from two,
// while a success 80 s ago, or none at all, is Offline.
ConnState derive_conn_state(const AppHandle& app) {
  AppState& st = app->state();
  if (!st.server.with([](const std::optional<ServerCtx>& s) { return s.has_value(); }))
    return ConnState::Pairing;
  auto last_ok = st.last_heartbeat_ok.get();
  uint32_t failures = st.heartbeat_failures.get();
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
      // Differs from the enum's name, and has nothing to do with is_degraded, which looks at
      // capabilities and not at the connection.
      return "degraded";
    case ConnState::Offline:
      return "offline";
  }
  return "pairing";
}

// 3'725 s gives "1:02:05" with seconds and "1h 02m" without; 125 s gives "2:05" or "2m". Without
// seconds, part minutes are dropped, and less than one minute shows as "<1m".
std::string format_keep_awake_remaining(uint64_t secs, bool show_seconds) {
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (show_seconds)
    return secs >= 3600 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
  if (secs >= 3600) return fmt::format("{}h {:02}m", h, m);
  if (secs < 60) return "<1m";
  return fmt::format("{}m", m);
}

// There is no hour field: 3'725 s gives "62:05".
std::string format_countdown(uint64_t secs) {
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

// A pending countdown takes precedence over the keep-awake time, so the two are never shown
// together. With 90 s pending on a degraded machine the title is "🔴 1:30"; nullopt stands for no
// title at all.
std::optional<std::string> derive_tray_title(std::optional<seconds> keep_awake_remaining, bool show_seconds,
                                             std::optional<seconds> pending_remaining, bool degraded) {
  std::string prefix = degraded ? "🔴 " : "";
  if (pending_remaining) return prefix + format_countdown(static_cast<uint64_t>(pending_remaining->count()));
  if (keep_awake_remaining)
    return prefix +
           format_keep_awake_remaining(static_cast<uint64_t>(keep_awake_remaining->count()), show_seconds);
  if (degraded) return "🔴";
  return std::nullopt;
}

std::string tray_tooltip(ConnState state) {
  switch (state) {
    case ConnState::Pairing:
      return "Orvanta";
    case ConnState::Online:
      return "Orvanta — Online";
    case ConnState::Reconnecting:
      return "Orvanta — Reconnecting…";
    case ConnState::Offline:
      return "Orvanta — Offline";
  }
  return "Orvanta";
}

std::string pending_action_label(const std::string& action) {
  if (action == "lock_sleep") return "Lock + Sleep";
  if (action == "sleep") return "Sleep";
  if (action == "lock") return "Lock";
  return action;
}

// The steps fill the view before anything is drawn from it. keep_awake_step comes first among
// them, so a session that ends on this tick is already shown as off by it.
void tick(const AppHandle& app) {
  detect_wake_gap(app);
  TrayView view;
  keep_awake_step(app, view);
  pending_step(app, view);
  view.state = derive_conn_state(app);
  view.remote_enabled = app->state().remote_enabled.get();
  view.show_seconds = app->state().keep_awake_show_seconds.get();
  apply_menu(app, view);
  refresh_tray_icon(app, view.pending_action.has_value(), view.state);
  set_tray_title(
      app, derive_tray_title(view.keep_awake_left, view.show_seconds, view.pending_left, is_degraded(app)));
}

void start_tick_thread(const AppHandle& app) {
  // The lambda holds its own copy of the handle, because the detached thread outlives this call.
  std::thread([app] {
    while (true) {
      std::this_thread::sleep_for(kTickInterval);
      tick(app);
    }
  }).detach();
}

// Brings icon and title up to date between ticks. It leaves the menu texts alone and ends no
// session, so callers don't trigger the tick's side effects.
void refresh_tray_title(const AppHandle& app) {
  auto keep_left = keep_awake_remaining(app);
  TrayView view;
  pending_step(app, view);
  ConnState state = derive_conn_state(app);
  bool show_seconds = app->state().keep_awake_show_seconds.get();
  refresh_tray_icon(app, view.pending_action.has_value(), state);
  set_tray_title(app, derive_tray_title(keep_left, show_seconds, view.pending_left, is_degraded(app)));
}

void set_tray_title(const AppHandle& app, const std::optional<std::string>& title) {
  auto& shell = app->shell();
  // With no tray present there is nothing to set.
  if (!shell.has_tray(kTrayId)) return;
  (void)shell.set_tray_title(kTrayId, title);
}

void set_pairing_status(const AppHandle& app, const std::string& text) {
  // The text is stored as well as shown, because each tick rewrites the status item from the
  // stored value while pairing.
  app->state().pairing_status.set(text);
  (void)app->shell().set_menu_text(app->state().items.status, text);
}

void toggle_remote_enabled(const AppHandle& app) {
  // The flip and the read-back share one callback, so the log names the value this click produced.
  bool now_enabled = app->state().remote_enabled.with([](bool& enabled) { return enabled = !enabled; });
  logf("tray: remote_enabled toggled to {}", now_enabled);
  refresh_tray_title(app);
  nudge_heartbeat(app);
}

void nudge_heartbeat(const AppHandle& app) {
  // Does nothing when no sender is set.
  if (auto sender = app->state().heartbeat_wake.get()) sender->send();
}

void open_settings_window(const AppHandle& app) {
  auto& shell = app->shell();
  if (!shell.has_window(kSettingsWindow)) {
    logf("open_settings_window: window '{}' not found", kSettingsWindow);
    return;
  }
  // A failed show is logged, and the window is still unminimized and focused afterwards.
  if (auto r = shell.show_window(kSettingsWindow); !r)
    logf("open_settings_window: show failed: {}", r.error());
  (void)shell.unminimize_window(kSettingsWindow);
  if (auto r = shell.focus_window(kSettingsWindow); !r)
    logf("open_settings_window: set_focus failed: {}", r.error());
}

// The environment variable wins over the address built in, even when it is set to an empty string.
std::string dashboard_url() {
  if (const char* v = std::getenv("ORVANTA_DASHBOARD_URL")) return v;
  return ORVANTA_BUILD_DASHBOARD_URL;
}

void open_dashboard(const AppHandle& app) {
  std::string url = dashboard_url();
  // The two outcomes logged below differ: either the opener could not be started, or it ran and
  // reported failure through its exit status.
  auto status = platform::run_status(app->paths().opener, {url});
  if (!status) {
    logf("open_dashboard({}): open spawn failed: {}", url, status.error());
  } else if (!status->success()) {
    logf("open_dashboard({}): open exited {}", url, status->text());
  }
}

void open_data_dir(const AppHandle& app) {
  auto dir = app->shell().app_data_dir();
  if (!dir) {
    logf("open_data_dir: app_data_dir failed: {}", dir.error());
    return;
  }
  // The directory is created first, so that the opener has something to open even before any file
  // was written there.
  if (auto made = files::create_dir_all(*dir); !made) {
    logf("open_data_dir: cannot create {}: {}", dir->string(), made.error());
    return;
  }
  auto status = platform::run_status(app->paths().opener, {dir->string()});
  if (!status) {
    logf("open_data_dir({}): open spawn failed: {}", dir->string(), status.error());
  } else if (!status->success()) {
    logf("open_data_dir({}): open exited {}", dir->string(), status->text());
  }
}

bool probe_can_keep_awake(const AppHandle& app) {
  return app->capabilities().can_keep_awake;
}
bool probe_can_lock_screen(const AppHandle& app) {
  return app->capabilities().can_lock_screen;
}
bool probe_can_sleep_machine(const AppHandle& app) {
  return app->capabilities().can_sleep_machine;
}

// One missing capability is enough.
bool is_degraded(const AppHandle& app) {
  const auto& c = app->capabilities();
  return !(c.can_keep_awake && c.can_lock_screen && c.can_sleep_machine);
}

}  // namespace orvanta

namespace orvanta {

std::optional<bool> accessibility_trusted(const AppHandle& app) {
  using Fn = unsigned char (*)();
  // Resolved on the first call only, with that call's app. A failed lookup is kept as well, so
  // later calls return nullopt without trying again.
  static const Fn fn = [&]() -> Fn {
    // Static, so that the library handle lives on along with the function pointer taken from it.
    static auto lib = platform::DynLib::open(app->paths().application_services_framework);
    if (!lib) return nullptr;
    auto sym = lib->symbol("AXIsProcessTrusted");
    return sym ? reinterpret_cast<Fn>(*sym) : nullptr;
  }();
  if (!fn) return std::nullopt;
  // The function is called anew each time, so a permission changed while the agent runs can be
  // noticed.
  return fn() != 0;
}

}  // namespace orvanta
