#pragma once
// Remote commands: the poll loop, the per-command checks (local switch, replay, expiry), the action table,
// the journal and the write-back; the delayed (pending) action lives in pending.h.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "backend.h"
#include "journal.h"
#include "machine.h"
#include "pairing.h"
#include "wake.h"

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

// The loop's thread body: polls, checks, runs and reports remote commands until the wake channel closes.
// Without the journal it halts at once, before any request.
void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake);
void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake, const Timing& timing);

// One pass: fire a due delayed action, poll, handle every row. Counts consecutive failed polls in
// poll_failures and returns the wait before the next pass, before jitter.
std::chrono::milliseconds poll_cycle(LoopContext& ctx, uint32_t& poll_failures);
// 2, 4, 8, 16 s for the first four failures in a row, then the cap; the poll interval after a success.
std::chrono::milliseconds poll_wait(uint32_t poll_failures, const Timing& timing);

// Strict: a body that is not an array of complete rows fails the whole batch.
std::expected<std::vector<CommandRow>, std::string> parse_rows(const std::string& body);
void handle_row(LoopContext& ctx, const CommandRow& row);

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

// Backslashes doubled, then every double quote escaped, for text placed inside an AppleScript string.
std::string escape_applescript_string(std::string_view text);

}  // namespace orvanta::commands
