#pragma once
// The agent's one shared record and its companions. Every mutable member has its own mutex.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/guarded.h"
#include "base/wake.h"
#include "platform/services.h"
#include "platform/shell.h"

namespace orvanta {

using platform::Appearance;

enum class ConnState { Pairing, Online, Reconnecting, Offline };

struct ServerCtx {
  std::string base_url;
  std::string anon_key;
  std::string device_token;
};

struct KeepAwake {
  std::unique_ptr<platform::KeepAwakeHold> hold;  // the machine's side; releasing it lets the machine sleep
  MonoTime until;
  bool lid_closed = false;
  WallTime expires_at;
  WallTime started_at;
};

struct PendingAction {
  std::string command_id;
  std::string action;
  std::string nonce;
  MonoTime fire_at;
};

struct IconKey {
  bool pending_active = false;
  ConnState state = ConnState::Pairing;
  Appearance appearance = Appearance::Light;
  bool operator==(const IconKey&) const = default;
};

// What the tray shows but its picture, which the key stands for: the tick compares it with what was shown
// last and hands the main thread nothing when nothing changed.
struct TrayFace {
  IconKey key;
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<platform::MenuEntry> menu;
  bool operator==(const TrayFace&) const = default;
};

// What the machine services last said about the things that are slow to ask: the tray and the settings page
// read these and never wait for the system.
struct Probes {
  // Asked at start, again whenever a service they depend on comes or goes, and while the settings page reads
  // them at most every kCapabilitiesMaxAge.
  std::optional<platform::Capabilities> capabilities;
  std::optional<MonoTime> capabilities_at;
  bool capabilities_refreshing = false;
  // A change arrived while a refresh ran: one more follows it, so the change is not missed.
  bool capabilities_again = false;
  Appearance appearance = Appearance::Light;
  // For the settings page, refreshed while it asks.
  bool autostart_enabled = false;
  std::optional<bool> accessibility_trusted;
  std::optional<platform::HelperStatus> helper;
  std::optional<bool> disablesleep_active;
  std::optional<MonoTime> page_probes_at;
  bool page_refreshing = false;
};

struct AppState {
  AppState(bool show_seconds, bool analytics_on, std::string anon_id, WallTime now)
      : last_tick_wall(now),
        keep_awake_show_seconds(show_seconds),
        analytics_enabled(analytics_on),
        analytics_id(std::move(anon_id)) {}

  Guarded<std::optional<KeepAwake>> keep_awake;
  Guarded<WallTime> last_tick_wall;
  Guarded<std::optional<PendingAction>> pending;
  Guarded<std::optional<ServerCtx>> server;
  Guarded<bool> remote_enabled{true};
  Guarded<bool> keep_awake_show_seconds;
  Guarded<bool> analytics_enabled;
  const std::string analytics_id;
  Guarded<std::optional<MonoTime>> last_heartbeat_ok;
  Guarded<uint32_t> heartbeat_failures{0};
  Guarded<std::optional<wake::Sender>> heartbeat_wake;
  Guarded<std::optional<wake::Sender>> commands_wake;
  Guarded<std::string> pairing_status{"Pairing…"};
  Guarded<std::optional<IconKey>> status_icon_key;
  Guarded<std::optional<TrayFace>> shown_tray;  // what the shell last showed without an error
  Guarded<Probes> probes;
  // One tray refresh waits on the main thread at a time; later requests ride on it.
  std::atomic<bool> tray_refresh_queued{false};
  std::atomic<bool> shutting_down{false};
  // The push channel is joined: commands are nudged, so the command loop polls only as a safety net.
  std::atomic<bool> realtime_joined{false};
};

}  // namespace orvanta
