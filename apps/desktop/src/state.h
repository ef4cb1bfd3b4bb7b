/*
 * Defines the record that the agent's parts share, together with the small value types stored in
 * it: the server context, a keep-awake session, a scheduled action and the key of the status icon.
 * The constructor seeds the last tick, the two settings flags, the analytics id and the menu ids;
 * the other members start from their own defaults. Since locks are per member, values read from
 * two members one after the other need not belong to the same moment.
 */
#pragma once
// The agent's one shared record and its companions. Every mutable member has its own mutex.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "clock.h"
#include "guarded.h"
#include "helper.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "wake.h"

namespace orvanta {

using platform::Appearance;

enum class ConnState { Pairing, Online, Reconnecting, Offline };

struct ServerCtx {
  std::string base_url;
  std::string anon_key;
  std::string device_token;
};

// Can be moved but not copied, because Child is. Destroying it also destroys the child handle,
// which kills and reaps a process that is still running.
struct KeepAwake {
  platform::Child child;
  MonoTime until;
  std::optional<helper::LeaseHandle> lease;  // present exactly in lid-closed mode
  WallTime expires_at;
  WallTime started_at;
};

struct PendingAction {
  std::string command_id;
  std::string action;
  std::string nonce;
  MonoTime fire_at;
};

// Equality covers all three fields, so a change in one of them makes a different key. AppState
// starts without a key, and an empty optional is unequal to every real one.
struct IconKey {
  bool pending_active = false;
  ConnState state = ConnState::Pairing;
  Appearance appearance = Appearance::Light;
  bool operator==(const IconKey&) const = default;
};

// Menu items whose text or enabled state changes at run time, by id.
struct TrayItems {
  std::string status = "status";
  std::string remote_status = "remote_status";
  std::string keep_awake_status = "keep_awake_status";
  std::string pending_status = "pending_status";
  std::string stop_keep_awake = "stop_keep_awake";
  std::string lock_now = "lock_now";
  std::string sleep_now = "sleep_now";
  std::string lock_sleep = "lock_sleep";
  std::string cancel_pending = "cancel_pending";
  std::string toggle_remote = "toggle_remote";
};

struct AppState {
  AppState(TrayItems tray_items, bool show_seconds, bool analytics_on, std::string anon_id, WallTime now)
      : last_tick_wall(now),
        keep_awake_show_seconds(show_seconds),
        analytics_enabled(analytics_on),
        analytics_id(std::move(anon_id)),
        items(std::move(tray_items)) {}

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
  const TrayItems items;
  // Atomic instead of guarded, so it can be read and set without taking a mutex.
  std::atomic<bool> shutting_down{false};
};

}  // namespace orvanta
