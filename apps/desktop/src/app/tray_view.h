#pragma once
// What the tray shows: the menu with its live texts and enabled states, the icon, tooltip and title, all
// computed from the status model and handed to the shell whole, on the main thread.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/status.h"

namespace orvanta {

// The twenty items and five separators, top to bottom, with the texts and enabled states of this status.
std::vector<platform::MenuEntry> tray_menu(const status::StatusModel& s);
// The menu as created at start-up.
std::vector<platform::MenuEntry> tray_menu();

// The tray as first shown at start-up: the plain mark as a template image, tooltip "Orvanta".
platform::TrayModel initial_tray_model();
// The tray for this status: the icon with its status dot, tooltip, title and menu.
platform::TrayModel tray_model(const status::StatusModel& s);
// The same without the picture (its key instead), and the picture added.
TrayFace tray_face(const status::StatusModel& s);
platform::TrayModel tray_model(const TrayFace& face);

std::string format_keep_awake_remaining(uint64_t secs, bool show_seconds);
std::optional<std::string> derive_tray_title(std::optional<std::chrono::seconds> keep_awake_remaining,
                                             bool show_seconds,
                                             std::optional<std::chrono::seconds> pending_remaining,
                                             bool degraded);
std::string tray_tooltip(ConnState state);
// "Lock + Sleep" for "lock_sleep" and so on; other actions show as themselves.
std::string pending_action_label(const std::string& action);
// "{m}:{s:02}", minutes uncapped.
std::string format_countdown(uint64_t secs);

// Recomputes the whole tray on the main thread soon; callable from any thread. Requests made while one is
// queued are served by it.
void refresh_tray(const AppHandle& app);
// refresh_tray, unless the tray would show exactly what it shows: the tick's once-a-second call, which most
// seconds changes nothing, then costs the main thread no wake-up.
void refresh_tray_if_changed(const AppHandle& app);
// Recomputes and shows the tray now (main thread).
void show_tray_now(const AppHandle& app);

// The pairing loop's status line, shown at once.
void set_pairing_status(const AppHandle& app, const std::string& text);

// Shows, un-minimises and focuses the settings window (main thread).
void open_settings_window(const AppHandle& app);

}  // namespace orvanta
