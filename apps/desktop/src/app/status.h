#pragma once
// The agent's status as one model: connection state, the running session and pending action, and what the
// machine services last said about the slow things. The tray, the settings page, diagnostics and the
// heartbeat all read this, and none of them waits for the system: slow probes are cached and refreshed by
// workers.
#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"

namespace orvanta::status {

// How old the settings page's probes may be before a reader starts a refresh.
inline constexpr std::chrono::seconds kPageProbesMaxAge{2};
// How old the capabilities may be while the settings page reads them. They are asked again at once when a
// service they depend on comes or goes; this catches what no signal tells (a changed polkit rule).
inline constexpr std::chrono::seconds kCapabilitiesMaxAge{30};
// A heartbeat younger than this counts as fresh.
inline constexpr std::chrono::milliseconds kFreshHeartbeat{75'000};

ConnState derive_conn_state(const AppHandle& app);
// The state as the settings page and the diagnostics bundle name it.
const char* conn_name(ConnState s);

struct KeepAwakeView {
  std::chrono::seconds remaining{0};
  bool lid_closed = false;
  WallTime expires_at;
};

struct PendingView {
  std::string action;
  std::chrono::seconds remaining{0};
};

struct StatusModel {
  ConnState conn = ConnState::Pairing;
  std::string pairing_text;
  bool remote_enabled = true;
  bool show_seconds = false;
  std::optional<KeepAwakeView> keep_awake;
  std::optional<PendingView> pending;
  std::optional<std::chrono::seconds> heartbeat_age;
  Probes probes;
  bool degraded = false;
};

// Reads the shared state member by member; never asks the machine.
StatusModel read(const AppHandle& app);

// Not every capability the agent relies on is there (unknown until first probed counts as fine).
bool degraded(const Probes& probes);

// Asks the machine for its appearance (and, until they are known, its capabilities); the tick does this
// every second on its own thread.
void refresh_appearance(const AppHandle& app);
// Starts a refresh on a worker of the settings page's probes, and of the capabilities, that are stale.
void refresh_page_probes_if_stale(const AppHandle& app);
// Starts a refresh of the capabilities and the page's probes on a worker: a service they depend on came or
// went. One that arrives while a refresh runs is followed by one more.
void capabilities_changed(const AppHandle& app);
// Asks every probe now, on the caller's thread (workers, tests).
void refresh_now(const AppHandle& app);

// At start-up, off the main thread: the first probes, the watch on the services the capabilities depend on,
// and the warning about a disable-sleep setting left on.
void start_probing(const AppHandle& app);

// The web dashboard's address: ORVANTA_DASHBOARD_URL when set (even if empty), else the build's.
std::string dashboard_url();

}  // namespace orvanta::status
