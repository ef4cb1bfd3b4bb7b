#pragma once
// Pairing with the backend: the claim-token handshake shown as a code in the tray, and the start
// of the three background workers (heartbeat, name sync, command loop) once a pairing record exists. The
// local records themselves (pairing.json, the CLI configuration, the removed notice) are in records.h.
#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "cloud/backend.h"
#include "cloud/cloud_loop.h"
#include "cloud/heartbeat.h"
#include "cloud/name_sync.h"
#include "cloud/realtime.h"
#include "cloud/records.h"
#include "commands/command_loop.h"
#include "commands/commands.h"

namespace orvanta::pairing {

using StatusCallback = std::function<void(const AppHandle&, const std::string&)>;

inline constexpr std::chrono::seconds kPollInterval{3};
inline constexpr std::chrono::seconds kCodeLifetime{540};
inline constexpr std::chrono::seconds kWaitingMessageEvery{30};

// Every interval of pairing and of the workers it starts; the defaults are the product's, tests shorten them.
struct Timing {
  std::chrono::milliseconds poll = kPollInterval;
  std::chrono::milliseconds expiry = kCodeLifetime;  // compared with the app's monotonic clock
  std::chrono::milliseconds waiting_message = kWaitingMessageEvery;
  heartbeat::Timing heartbeat;
  name_sync::Timing name_sync;
  commands::Timing commands;
  commands::PaceTiming pace;
  realtime::Timing realtime;
  std::chrono::milliseconds joined_name_sync = cloud_loop::kJoinedNameSync;
  std::chrono::milliseconds nudge_gap = cloud_loop::kNudgeGap;
  std::optional<std::string> realtime_base;  // tests: the WebSocket's server, when it is not the backend
};

// One row of check_pairing.
struct PairingResult {
  std::string device_id;
  std::string device_token;
  bool operator==(const PairingResult&) const = default;
};

// 64 lowercase hex digits (two random UUIDs without hyphens) and the lowercase hex SHA-256 of them.
struct ClaimToken {
  std::string token;
  std::string hash;
};
ClaimToken make_claim_token();
std::string sha256_hex(std::string_view data);

// The two pairing calls (10 s each): the code to show, and the claim rows (empty = not yet claimed).
std::expected<std::string, std::string> start_pairing(const backend::SupabaseConfig& config,
                                                      const std::string& device_name,
                                                      const std::string& platform,
                                                      const std::string& claim_token_hash);
std::expected<std::vector<PairingResult>, std::string> check_pairing(const backend::SupabaseConfig& config,
                                                                     const std::string& code,
                                                                     const std::string& claim_token_hash);

// Called once at start-up: starts the workers from a stored record, or the pairing thread.
void run_or_start(const AppHandle& app, StatusCallback status, const Timing& timing = {});

// The pairing thread's body: code, claim polls every 3 s for at most 540 s, record, workers.
void pairing_loop(const AppHandle& app, backend::SupabaseConfig config, std::string device_name,
                  StatusCallback status, const Timing& timing = {});

// Publishes the backend context and the wake senders, then starts the heartbeat, the command loop and the
// loop that carries the name sync and the push channel.
void start_background_workers(const AppHandle& app, const backend::SupabaseConfig& config,
                              const PairingRecord& record, const Timing& timing = {});

}  // namespace orvanta::pairing
