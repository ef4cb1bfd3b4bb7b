#pragma once
// The heartbeat worker: tells the backend every 15 s that the device is alive, with the facts the
// dashboard shows, backs off on errors, and unpairs the agent after two "not recognised" answers in a row.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/app.h"
#include "base/wake.h"
#include "cloud/backend.h"
#include "cloud/records.h"

namespace orvanta::heartbeat {

inline constexpr std::chrono::seconds kHeartbeatInterval{15};
inline constexpr std::chrono::seconds kBackoffUnit{1};  // the n-th failure waits 2^n units, n <= 4
inline constexpr std::chrono::seconds kBackoffCap{30};  // from the fifth failure on
inline constexpr std::chrono::milliseconds kRestartDelay{750};
inline constexpr const char* kUnpairedTitle = "Orvanta unpaired";
inline constexpr const char* kUnpairedBody =
    "This Mac was removed from your Orvanta dashboard. It's been unpaired — open Orvanta to pair it again.";

// The worker's intervals; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds interval = kHeartbeatInterval;
  std::chrono::milliseconds backoff_unit = kBackoffUnit;
  std::chrono::milliseconds backoff_cap = kBackoffCap;
  std::chrono::milliseconds restart_delay = kRestartDelay;
};

// 2^failures units for 1..4 failures, the cap from 5 on (also used by name sync).
std::chrono::milliseconds backoff_wait(uint32_t failures, std::chrono::milliseconds unit,
                                       std::chrono::milliseconds cap);

// What the heartbeat reports besides the token, each read under its own mutex.
struct Facts {
  bool remote_enabled = true;
  std::optional<std::string> keep_awake_until;  // RFC 3339
  bool keep_awake_lid_closed = false;
  bool operator==(const Facts&) const = default;
};
Facts gather_facts(const AppHandle& app);

// POST device_heartbeat (10 s): true = token recognised, false = not; or the error text.
std::expected<bool, std::string> send(const backend::SupabaseConfig& config, const std::string& device_token,
                                      const Facts& facts);

// The worker's own state: its copies of the configuration and record, and the failure bookkeeping.
struct Worker {
  backend::SupabaseConfig config;
  pairing::PairingRecord record;
  uint32_t failures = 0;  // saturating
  bool strike = false;    // the previous answer was false and no true came since
};

// One beat: gather, send, evaluate, store the failure count. Returns the base wait before the next beat
// (before jitter), or none when the worker must end because it auto-unpaired.
std::optional<std::chrono::milliseconds> step(const AppHandle& app, Worker& worker,
                                              const Timing& timing = {});

// Notification, removed notice, delete, and a restart after timing.restart_delay (not after a failed delete).
void auto_unpair(const AppHandle& app, const pairing::PairingRecord& record, const Timing& timing = {});

// The worker body: beats until shutting_down, the wake channel closes, or auto-unpair.
void run(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
         wake::Receiver wake, Timing timing = {});

// Starts run on a new detached thread.
void spawn(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           wake::Receiver wake, Timing timing = {});

}  // namespace orvanta::heartbeat
