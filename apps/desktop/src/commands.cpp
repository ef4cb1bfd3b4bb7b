/*
 * Polls the backend for remote commands, runs them on this machine and reports the results.
 * run_command_loop opens the journal, builds the LoopContext the helpers share, then alternates
 * poll_cycle with a jittered wait that a wake can cut short. A fetched body goes through
 * parse_rows to handle_row, where a row is refused, held as the pending action, sent to the cancel
 * route or run through run_action. Failures travel as text in an Outcome, used for the log, the
 * journal and the backend alike. A nonce must be journalled before its command may run.
 */
#include "commands.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "keep_awake.h"
#include "log.h"
#include "notifications.h"
#include "pending.h"
#include "platform/process.h"
#include "reconnect.h"
#include "timefmt.h"

namespace orvanta::commands {
namespace {

using nlohmann::json;

// The scripts read the current setting and write the new one in a single osascript run, so no
// volume or mute state is kept here that could drift from the system's.
constexpr const char* kVolumeUp = "set volume output volume ((output volume of (get volume settings)) + 10)";
constexpr const char* kVolumeDown =
    "set volume output volume ((output volume of (get volume settings)) - 10)";
constexpr const char* kMuteToggle = "set volume output muted (not (output muted of (get volume settings)))";

std::string name(const CommandRow& row) {
  return row.action + " (" + row.id + ")";
}

// Exact, case-sensitive names. A delay_secs on an action outside this set does not hold it back:
// handle_row only hands these three to install_pending.
bool is_delayable(const std::string& action) {
  return action == "lock" || action == "sleep" || action == "lock_sleep";
}

// A text as a quoted, escaped literal, so odd bytes in a backend value stay visible in the log line.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative,
        // count as below 0x20 and be escaped. With it, bytes from 0x80 up pass through unchanged.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// The row must already be known to be an object. A JSON null counts as a wrong type, not as a
// missing field, while an empty string is accepted.
std::expected<std::string, std::string> row_string(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

// Takes the row by mutable reference because it moves the payload out. If a later field then
// fails, j is left without its payload, which is harmless because parse_rows gives up the whole
// batch.
std::expected<CommandRow, std::string> parse_row(json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: expected a command object");
  if (!j.contains("payload")) return std::unexpected("missing field `payload`");
  CommandRow row;
  // Moved, not copied: a copy recurses once per nesting level, and a deeply nested payload would exhaust the
  // loop thread's stack.
  row.payload = std::move(j.at("payload"));
  // Fields are checked in this order and the first bad one ends the parse, so a row lacking both
  // id and nonce is reported as missing `id`.
  for (auto [key, out] : {std::pair{"id", &row.id}, std::pair{"action", &row.action},
                          std::pair{"nonce", &row.nonce}, std::pair{"expires_at", &row.expires_at}}) {
    auto v = row_string(j, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  // Returning the local moves it into the expected, so the payload is not copied here either.
  return row;
}

std::expected<std::vector<CommandRow>, std::string> fetch(const LoopContext& ctx) {
  auto body = backend::rpc(ctx.config, "fetch_commands", json{{"p_device_token", ctx.device_token}},
                           ctx.timing.rpc_timeout);
  if (!body) return std::unexpected(body.error());
  return parse_rows(*body);
}

// Read again for each row, so switching remote commands off while a batch is being handled stops
// the rows that are still to come.
bool remote_enabled(const LoopContext& ctx) {
  return ctx.app->state().remote_enabled.get();
}

// Past expires_at by more than the skew (whole seconds, truncated) is expired; an unreadable time is not.
bool expired(const LoopContext& ctx, const CommandRow& row) {
  auto at = timefmt::parse_rfc3339(row.expires_at);
  if (!at) {
    logf("commands: unparseable expires_at {}: not an RFC 3339 date-time — skipping local expiry check",
         debug_quoted(row.expires_at));
    return false;
  }
  // With the default 30 s skew, a row 30.9 s late truncates to 30 and still runs, and one 31 s
  // late is expired. A time in the future gives zero or a negative value and passes.
  auto late = std::chrono::duration_cast<std::chrono::seconds>(ctx.app->clock().wall() - *at);
  return late > ctx.timing.expiry_skew;
}

// A failure to start and a bad exit status give different texts. The first has a ": ", so
// journal_complete stores "osascript spawn" as the code and the rest as the message.
Outcome run_osascript(const char* script) {
  auto status = platform::run_status("osascript", {"-e", script});
  if (!status) return std::unexpected("osascript spawn: " + status.error());
  if (!status->success()) return std::unexpected("osascript exited " + status->text());
  return {};
}

// Success here means the notification was handed over, not that it was shown. The defaults stand
// in for a missing or non-string value; an empty title that was sent is kept.
Outcome send_notification(const LoopContext& ctx, const json& payload) {
  log_line("send_notification: release native path (UNUserNotificationCenter)");
  notifications::imp::send(ctx.app, payload_string(payload, "title").value_or("Orvanta"),
                           payload_string(payload, "body").value_or(""));
  return {};
}

Outcome start_keep_awake(const LoopContext& ctx, const json& payload) {
  // Only a JSON true turns this on; 1 or "true" does not. The contains test must come first,
  // because operator[] on a const object requires the key to exist.
  bool lid_closed = payload.is_object() && payload.contains("lid_closed") && payload["lid_closed"] == true;
  // A missing, negative, fractional or quoted duration falls back to 300 s, but an explicit 0 is
  // passed on as 0.
  return start_keep_awake_for(ctx.app, payload_uint(payload, "duration_secs").value_or(kDefaultKeepAwakeSecs),
                              lid_closed);
}

using Action = std::function<Outcome(const LoopContext&, const json&)>;

// Actions that report nothing back count as succeeded once they return.
Action succeeds(std::function<void(const LoopContext&)> run) {
  // The callable is moved into the returned lambda, which must own it because the action table
  // outlives this call.
  return [run = std::move(run)](const LoopContext& c, const json&) {
    run(c);
    return Outcome{};
  };
}

Outcome run_action(const LoopContext& ctx, const CommandRow& row) {
  // Built once, on the first call, and kept for the life of the process. The entries therefore
  // take the context as an argument and must not capture one.
  static const std::vector<std::pair<std::string, Action>> table = {
      {"lock", succeeds([](const LoopContext& c) { lock_now(c.app); })},
      {"sleep", succeeds([](const LoopContext& c) { sleep_now(c.app); })},
      {"lock_sleep", succeeds([](const LoopContext& c) { lock_sleep(c.app, c.timing.lock_sleep_pause); })},
      {"volume_up", [](const LoopContext&, const json&) { return run_osascript(kVolumeUp); }},
      {"volume_down", [](const LoopContext&, const json&) { return run_osascript(kVolumeDown); }},
      {"mute_toggle", [](const LoopContext&, const json&) { return run_osascript(kMuteToggle); }},
      {"keep_awake_start", start_keep_awake},
      {"keep_awake_stop", succeeds([](const LoopContext& c) { stop_keep_awake(c.app); })},
      {"media_play_pause",
       [](const LoopContext& c, const json&) -> Outcome {
         if (media_play_pause(c.app)) return {};
         return std::unexpected("media_play_pause: MediaRemote send returned false");
       }},
      {"send_notification", send_notification},
  };
  for (const auto& [action, run] : table)
    if (action == row.action) return run(ctx, row.payload);
  // Reached for a name the table lacks. The journal gets "unsupported action" as the code and the
  // name as the message.
  return std::unexpected("unsupported action: " + row.action);
}

// Tells the backend only. Used where this row has no journal entry of its own to complete: remote
// commands off, a journal error or a replayed nonce.
void refuse(const LoopContext& ctx, const CommandRow& row, const std::string& error) {
  report_status(ctx, row.id, std::unexpected(error));
}

// The replay guard: only a fresh insertion lets the row go on.
bool accept_nonce(LoopContext& ctx, const CommandRow& row) {
  auto inserted = ctx.store.record_received(row.nonce, row.id, row.action);
  // Without a recorded nonce a second delivery could not be recognised, so a journal error blocks
  // the command instead of being ignored like the later journal steps.
  if (!inserted) {
    logf("commands: journal error for {}: {} — refusing to execute", name(row), inserted.error());
    refuse(ctx, row, "journal_error: " + inserted.error());
    return false;
  }
  // The nonce belongs to an earlier delivery, so the journal is left alone: completing it here
  // would write over that delivery's result.
  if (!*inserted) {
    logf("commands: refusing {} — nonce already seen (replay)", name(row));
    refuse(ctx, row, "nonce_replay");
    return false;
  }
  return true;
}

// The nonce was already recorded by accept_nonce, so the entry has to be closed as failed.
// "expired" holds no ": ", so it becomes the code, with no message.
void refuse_expired(LoopContext& ctx, const CommandRow& row) {
  logf("commands: refusing {} — expired at {} (past local skew window)", name(row), row.expires_at);
  Outcome outcome = std::unexpected("expired");
  journal_complete(ctx, row.nonce, outcome);
  logf("commands: {} failed: {}", name(row), outcome.error());
  report_status(ctx, row.id, outcome);
}

void run_now(LoopContext& ctx, const CommandRow& row, bool delayed) {
  // Marked before the action starts, so the journal can tell a command that was begun from one
  // that was merely received.
  journal_mark_running(ctx, row.nonce);
  Outcome outcome = run_action(ctx, row);
  record_usage(ctx.app, "command_executed",
               {{"action", row.action}, {"delayed", delayed}, {"success", outcome.has_value()}});
  finish(ctx, row, outcome);
}

// Runs once, between opening the journal and the first poll, so entries left by an earlier run are
// settled before new ones are added. Neither failure stops the loop.
void startup_maintenance(LoopContext& ctx) {
  if (auto n = ctx.store.reconcile_interrupted(); !n) {
    logf("commands: journal reconcile failed: {} (non-fatal)", n.error());
  } else if (*n > 0) {
    logf("commands: reconciled {} interrupted command(s) on startup", *n);
  }
  if (auto n = ctx.store.prune_older_than_secs(kJournalRetentionSecs); !n)
    logf("commands: journal prune failed: {} (non-fatal)", n.error());
}

// False when every sender is gone: the loop ends. Wakes queued meanwhile count as one.
bool wait_for_next(wake::Receiver& wake, std::chrono::nanoseconds wait) {
  // The cast is needed where the steady clock ticks more coarsely than nanoseconds, since such a
  // conversion is not implicit.
  switch (wake.recv_timeout(std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait))) {
    case wake::Recv::Message:
      // Empties the queue so that a burst of wakes leads to one poll rather than one poll per
      // wake.
      wake.drain();
      return true;
    case wake::Recv::Timeout:
      return true;
    case wake::Recv::Closed:
      break;
  }
  return false;
}

}  // namespace

// find is only meaningful on an object, so any other payload yields nothing. An integer too large
// for 64 bits is parsed as a floating-point number and is turned down as well.
std::optional<uint64_t> payload_uint(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  // Only plain non-negative integers count: no fraction, no exponent, no sign.
  if (it == payload.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

std::optional<std::string> payload_string(const json& payload, const char* key) {
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// All or nothing: rows parsed before a bad one are dropped with it, so none of the batch is
// journalled, run or reported. poll_cycle then counts the poll as failed and backs off.
std::expected<std::vector<CommandRow>, std::string> parse_rows(const std::string& body) {
  auto parsed = backend::parse_json("parse rows", body);
  if (!parsed) return std::unexpected(parsed.error());
  auto fail = [&](const std::string& what) {
    return std::unexpected("parse rows: " + what + " (body: " + body + ")");
  };
  if (!parsed->is_array()) return fail("invalid type: expected an array of commands");
  std::vector<CommandRow> rows;
  rows.reserve(parsed->size());
  // The reference must not be const, since parse_row moves each payload out of the parsed
  // document.
  for (auto& j : *parsed) {
    auto row = parse_row(j);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

// The two early returns keep the shift between 0 and 3. By default three failures give 2000 * 4 =
// 8000 ms; a fifth would give 32000 ms, past the 30000 ms cap.
std::chrono::milliseconds poll_wait(uint32_t poll_failures, const Timing& timing) {
  if (poll_failures == 0) return timing.poll_interval;
  if (poll_failures > 4) return timing.backoff_cap;
  return timing.poll_interval * (1 << (poll_failures - 1));
}

// The order of checks matters. With the local switch off, the row is refused before its nonce is
// recorded; expiry comes after recording, so that refuse_expired has an entry to complete.
void handle_row(LoopContext& ctx, const CommandRow& row) {
  logf("commands: received {}", name(row));
  if (!remote_enabled(ctx)) {
    logf("commands: refusing {} — remote commands disabled locally", name(row));
    return refuse(ctx, row, "remote_disabled");
  }
  if (!accept_nonce(ctx, row)) return;
  if (expired(ctx, row)) return refuse_expired(ctx, row);
  auto delay = payload_uint(row.payload, "delay_secs");
  bool delayed = delay && *delay > 0;
  // Values above a day are cut down: 100000 becomes 86400. A delay of 0, or one that is not a
  // plain integer, means run at once.
  if (delayed && is_delayable(row.action)) return install_pending(ctx, row, std::min(*delay, kMaxDelaySecs));
  // This name is not in the action table, so it has to be caught here, before run_now would fail
  // it as unsupported.
  if (row.action == "cancel_pending_lock") return cancel_route(ctx, row);
  run_now(ctx, row, delayed);
}

std::chrono::milliseconds poll_cycle(LoopContext& ctx, uint32_t& poll_failures) {
  // Comes before the request, so a due action neither waits for a slow poll nor is skipped when
  // the poll fails.
  fire_due_pending(ctx);
  auto rows = fetch(ctx);
  if (!rows) {
    logf("commands: poll error: {}", rows.error());
    // Stops at the maximum, because wrapping round to 0 would read as a success and end the
    // backoff.
    if (poll_failures < UINT32_MAX) ++poll_failures;
    return poll_wait(poll_failures, ctx.timing);
  }
  // Reset as soon as the rows have parsed: a command that fails, or a status that cannot be sent,
  // does not slow down polling.
  poll_failures = 0;
  for (const auto& row : *rows) handle_row(ctx, row);
  return poll_wait(0, ctx.timing);
}

void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake) {
  run_command_loop(app, std::move(config), std::move(record), std::move(wake), Timing{});
}

void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake, const Timing& timing) {
  // Opened before anything else, since accept_nonce depends on it. The caller gets no error, only
  // the log line, and the thread body ends.
  auto store = journal::Store::open(app);
  if (!store) {
    logf(
        "commands: command journal unavailable: {}. Halting command loop — refusing to execute without "
        "replay "
        "protection.",
        store.error());
    return;
  }
  LoopContext ctx{app, std::move(config), std::move(record.device_token), std::move(*store), timing};
  startup_maintenance(ctx);
  uint32_t poll_failures = 0;
  while (true) {
    auto wait = poll_cycle(ctx, poll_failures);
    // Jitter is applied to the backoff waits too. A wake ends either kind of wait early, but
    // leaves the failure count as it was.
    if (!wait_for_next(wake, reconnect::jitter(wait, reconnect::wall_seed()))) return;
  }
}

// A success sends a null p_error. The result only says whether the call itself went through; the
// body of the answer is not looked at.
Outcome complete(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome) {
  json body{{"p_device_token", ctx.device_token},
            {"p_command_id", command_id},
            {"p_status", outcome ? "succeeded" : "failed"},
            {"p_error", outcome ? json(nullptr) : json(outcome.error())}};
  auto answer = backend::rpc(ctx.config, "complete_command", body, ctx.timing.rpc_timeout);
  if (!answer) return std::unexpected(answer.error());
  return {};
}

// A failed write-back is logged and not retried, and it does not change what the journal says
// about the command.
void report_status(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome) {
  if (auto sent = complete(ctx, command_id, outcome); !sent)
    logf("commands: status writeback failed for {}: {}", command_id, sent.error());
}

// Takes the config and token instead of a LoopContext, so it can be called without the loop's
// state. An error means the answer is unknown, which callers must keep apart from a plain false.
std::expected<bool, std::string> cancel_command_rpc(const backend::SupabaseConfig& config,
                                                    const std::string& device_token,
                                                    const std::string& command_id) {
  auto body = backend::rpc(config, "cancel_command",
                           json{{"p_device_token", device_token}, {"p_command_id", command_id}});
  if (!body) return std::unexpected(body.error());
  auto parsed = backend::parse_json("parse cancel_command", *body);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->is_boolean())
    return std::unexpected("parse cancel_command: invalid type: expected a boolean (body: " + *body + ")");
  return parsed->get<bool>();
}

void journal_mark_running(LoopContext& ctx, const std::string& nonce) {
  if (auto r = ctx.store.mark_running(nonce); !r)
    logf("commands: journal mark_running failed for {}: {} (non-fatal)", nonce, r.error());
}

// Splits the error at the first ": " only. "osascript spawn: a: b" gives the code "osascript
// spawn" and the message "a: b"; text without the separator is all code.
void journal_complete(LoopContext& ctx, const std::string& nonce, const Outcome& outcome) {
  std::expected<void, std::string> r;
  if (outcome) {
    r = ctx.store.mark_terminal(nonce, "succeeded", std::nullopt, std::nullopt);
  } else if (size_t at = outcome.error().find(": "); at != std::string::npos) {
    r = ctx.store.mark_terminal(nonce, "failed", outcome.error().substr(0, at),
                                outcome.error().substr(at + 2));
  } else {
    r = ctx.store.mark_terminal(nonce, "failed", outcome.error(), std::nullopt);
  }
  if (!r) logf("commands: journal mark_terminal failed for {}: {} (non-fatal)", nonce, r.error());
}

// Looks the entry up by command id, unlike the two steps above, which go by nonce.
void journal_mark_cancelled(LoopContext& ctx, const std::string& command_id) {
  if (auto r = ctx.store.mark_cancelled_by_command_id(command_id); !r)
    logf("commands: journal mark_cancelled failed for {}: {} (non-fatal)", command_id, r.error());
}

// The journal is written before the network call, so the result is recorded locally even if the
// write-back is slow or fails.
void finish(LoopContext& ctx, const CommandRow& row, const Outcome& outcome) {
  journal_complete(ctx, row.nonce, outcome);
  if (outcome) {
    logf("commands: {} succeeded", name(row));
  } else {
    logf("commands: {} failed: {}", name(row), outcome.error());
  }
  report_status(ctx, row.id, outcome);
}

// Backslashes must be doubled first; the other way round, the backslash added before a quote would
// itself be doubled and the quote would end the string. For example, a"b\c becomes a"b\\c and then
// a\"b\\c.
std::string escape_applescript_string(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string out;
  for (char c : doubled) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace orvanta::commands
