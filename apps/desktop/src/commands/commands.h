#pragma once
// Remote commands: their rows, the action table, the journal steps and the write-back. The poll loop lives in
// command_loop.h, the delayed (pending) action in pending.h.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "base/wake.h"
#include "cloud/backend.h"
#include "cloud/records.h"
#include "commands/journal.h"
#include "commands/machine.h"

namespace orvanta::commands {

inline constexpr uint64_t kMaxDelaySecs = 86'400;
inline constexpr uint64_t kJournalRetentionSecs = 86'400;
inline constexpr uint64_t kDefaultKeepAwakeSecs = 300;

// The loop's intervals; tests shorten them.
struct Timing {
  std::chrono::milliseconds poll_interval{2'000};
  std::chrono::milliseconds backoff_cap{30'000};
  std::chrono::seconds expiry_skew{30};
  std::chrono::milliseconds lock_sleep_pause{kLockSleepPause};
  std::chrono::milliseconds rpc_timeout{backend::kRpcTimeout};
};

struct CommandRow {
  std::string id;
  std::string action;
  nlohmann::json payload;
  std::string nonce;
  std::string expires_at;
};

// Success, or the error text that is written back and split into the journal's code and message.
using Outcome = std::expected<void, std::string>;

// What the loop thread owns while it runs.
struct LoopContext {
  AppHandle app;
  backend::SupabaseConfig config;
  std::string device_token;
  journal::Store store;
  Timing timing;
};

// Strict: a body that is not an array of complete rows fails the whole batch.
std::expected<std::vector<CommandRow>, std::string> parse_rows(const std::string& body);

// "{action} ({id})", as log lines name a command.
std::string command_label(const CommandRow& row);

// Runs the row's action on the machine: its outcome, or "unsupported action: …".
Outcome run_action(const LoopContext& ctx, const CommandRow& row);

// Lenient payload arguments: the value only when it has the expected JSON type.
std::optional<uint64_t> payload_uint(const nlohmann::json& payload, const char* key);
std::optional<std::string> payload_string(const nlohmann::json& payload, const char* key);

// Backend calls.
Outcome complete(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome);
void report_status(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome);
std::expected<bool, std::string> cancel_command_rpc(const backend::SupabaseConfig& config,
                                                    const std::string& device_token,
                                                    const std::string& command_id);

// Journal steps whose failures are logged and ignored.
void journal_mark_running(LoopContext& ctx, const std::string& nonce);
void journal_complete(LoopContext& ctx, const std::string& nonce, const Outcome& outcome);
void journal_mark_cancelled(LoopContext& ctx, const std::string& command_id);

// Finishes a command that ran: journal, log line, write-back.
void finish(LoopContext& ctx, const CommandRow& row, const Outcome& outcome);

// The tray's and the Settings window's "Cancel Pending Action".
void cancel_pending_via_tray(const AppHandle& app);

}  // namespace orvanta::commands
