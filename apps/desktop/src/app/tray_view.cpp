#include "app/tray_view.h"

#include <fmt/format.h>

#include "app/status_icon.h"
#include "base/log.h"

namespace orvanta {
namespace {

using std::chrono::seconds;

platform::MenuEntry item(const char* id, std::string text, bool enabled) {
  return {id, std::move(text), enabled, false};
}
platform::MenuEntry separator() {
  return {"", "", false, true};
}

std::string status_line(const status::StatusModel& s) {
  switch (s.conn) {
    case ConnState::Online:
      return "Status: Online";
    case ConnState::Reconnecting:
      return "Status: Reconnecting…";
    case ConnState::Offline:
      return "Status: Offline";
    case ConnState::Pairing:
      break;
  }
  return s.pairing_text;
}

std::string keep_awake_line(const status::StatusModel& s) {
  if (!s.keep_awake) return "Keep Awake: off";
  std::string line =
      "Keep Awake: " +
      format_keep_awake_remaining(static_cast<uint64_t>(s.keep_awake->remaining.count()), s.show_seconds) +
      " remaining";
  if (s.keep_awake->lid_closed) line += " · lid closed";
  return line;
}

std::optional<std::string> pending_countdown(const status::StatusModel& s) {
  if (!s.pending) return std::nullopt;
  return format_countdown(static_cast<uint64_t>(s.pending->remaining.count()));
}

}  // namespace

std::vector<platform::MenuEntry> tray_menu(const status::StatusModel& s) {
  auto countdown = pending_countdown(s);
  std::string pending_text = countdown
                                 ? "Pending: " + pending_action_label(s.pending->action) + " in " + *countdown
                                 : "Pending: none";
  std::string cancel_text =
      countdown ? "Cancel Pending Action (" + *countdown + ")" : "Cancel Pending Action";
  bool remote = s.remote_enabled;
  return {item("status", status_line(s), false),
          item("remote_status", remote ? "Remote Commands: Enabled" : "Remote Commands: Disabled", false),
          item("keep_awake_status", keep_awake_line(s), false),
          item("pending_status", pending_text, false),
          separator(),
          item("start_keep_awake_30", "Keep Awake for 30 min", true),
          item("start_keep_awake_60", "Keep Awake for 1h", true),
          item("start_keep_awake_120", "Keep Awake for 2h", true),
          item("start_keep_awake_custom", "Keep Awake (Custom)…", true),
          item("stop_keep_awake", "Stop Keep Awake", s.keep_awake.has_value()),
          separator(),
          item("lock_now", "Lock Now", remote),
          item("sleep_now", "Sleep Now", remote),
          item("lock_sleep", "Lock + Sleep", remote),
          item("media_play_pause", "Play / Pause", true),
          separator(),
          item("cancel_pending", cancel_text, countdown.has_value()),
          item("toggle_remote", remote ? "Disable Remote Commands" : "Enable Remote Commands", true),
          item("open_dashboard", "Open Dashboard", true),
          separator(),
          item("settings", "Settings…", true),
          item("diagnostics", "Diagnostics", true),
          item("check_updates", "Check for Updates…", true),
          separator(),
          item("quit", "Quit Orvanta", true)};
}

std::vector<platform::MenuEntry> tray_menu() {
  status::StatusModel initial;
  initial.pairing_text = "Pairing…";
  return tray_menu(initial);
}

platform::TrayModel initial_tray_model() {
  return {status_icon::mark_glyph(), true, "Orvanta", std::nullopt, tray_menu()};
}

TrayFace tray_face(const status::StatusModel& s) {
  IconKey key{s.pending.has_value(), s.conn, s.probes.appearance};
  std::optional<seconds> keep_left;
  if (s.keep_awake) keep_left = s.keep_awake->remaining;
  std::optional<seconds> pending_left;
  if (s.pending) pending_left = s.pending->remaining;
  return {key, tray_tooltip(s.conn), derive_tray_title(keep_left, s.show_seconds, pending_left, s.degraded),
          tray_menu(s)};
}

platform::TrayModel tray_model(const TrayFace& face) {
  return {status_icon::icon_for(face.key), false, face.tooltip, face.title, face.menu};
}

platform::TrayModel tray_model(const status::StatusModel& s) {
  return tray_model(tray_face(s));
}

std::string format_keep_awake_remaining(uint64_t secs, bool show_seconds) {
  uint64_t h = secs / 3600, m = (secs % 3600) / 60, s = secs % 60;
  if (show_seconds)
    return secs >= 3600 ? fmt::format("{}:{:02}:{:02}", h, m, s) : fmt::format("{}:{:02}", m, s);
  if (secs >= 3600) return fmt::format("{}h {:02}m", h, m);
  if (secs < 60) return "<1m";
  return fmt::format("{}m", m);
}

std::string format_countdown(uint64_t secs) {
  return fmt::format("{}:{:02}", secs / 60, secs % 60);
}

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

void show_tray_now(const AppHandle& app) {
  AppState& st = app->state();
  st.tray_refresh_queued.store(false);
  TrayFace face = tray_face(status::read(app));
  st.status_icon_key.set(face.key);
  if (auto shown = app->shell().show_tray(tray_model(face)); !shown) {
    logf("tray: cannot show the tray: {}", shown.error());
    st.shown_tray.set(std::nullopt);  // shown again at the next tick
    return;
  }
  st.shown_tray.set(std::move(face));
}

void refresh_tray(const AppHandle& app) {
  if (app->state().tray_refresh_queued.exchange(true)) return;
  on_main(app, [](const AppHandle& a) { show_tray_now(a); });
}

void refresh_tray_if_changed(const AppHandle& app) {
  TrayFace face = tray_face(status::read(app));
  if (app->state().shown_tray.with([&](const std::optional<TrayFace>& shown) { return shown == face; }))
    return;
  refresh_tray(app);
}

void set_pairing_status(const AppHandle& app, const std::string& text) {
  app->state().pairing_status.set(text);
  refresh_tray(app);
}

void open_settings_window(const AppHandle& app) {
  auto& shell = app->shell();
  if (!shell.has_window(kSettingsWindow)) {
    logf("open_settings_window: window '{}' not found", kSettingsWindow);
    return;
  }
  // Each step is tried whatever the one before it answered: a show that reported a failure may still have
  // brought up a window that only needs un-minimising and focus.
  if (auto r = shell.show_window(kSettingsWindow); !r)
    logf("open_settings_window: show failed: {}", r.error());
  (void)shell.unminimize_window(kSettingsWindow);
  if (auto r = shell.focus_window(kSettingsWindow); !r)
    logf("open_settings_window: set_focus failed: {}", r.error());
}

}  // namespace orvanta
