#pragma once
// The tray menu, its one-second tick, and the helpers other modules call to change what the tray shows.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "platform/shell.h"

namespace orvanta {

inline constexpr std::chrono::seconds kTickInterval{1};

// The twenty items and five separators, top to bottom, as created at start-up.
std::vector<platform::MenuEntry> tray_menu();

// Runs the on-click action of a menu item (main thread).
void dispatch_menu_event(const AppHandle& app, const std::string& id);

ConnState derive_conn_state(const AppHandle& app);
// The state as the settings page and the diagnostics bundle name it.
const char* conn_name(ConnState s);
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

void tick(const AppHandle& app);
// The tick thread: forever, sleep one interval, then tick.
void start_tick_thread(const AppHandle& app);

void refresh_tray_title(const AppHandle& app);
void set_tray_title(const AppHandle& app, const std::optional<std::string>& title);
void set_pairing_status(const AppHandle& app, const std::string& text);
void toggle_remote_enabled(const AppHandle& app);
void nudge_heartbeat(const AppHandle& app);
void open_settings_window(const AppHandle& app);
void open_dashboard(const AppHandle& app);
void open_data_dir(const AppHandle& app);
std::string dashboard_url();

bool probe_can_keep_awake(const AppHandle& app);
bool probe_can_lock_screen(const AppHandle& app);
bool probe_can_sleep_machine(const AppHandle& app);
bool is_degraded(const AppHandle& app);
// AXIsProcessTrusted, looked up once and called each time; nullopt where the framework is absent.
std::optional<bool> accessibility_trusted(const AppHandle& app);

}  // namespace orvanta
