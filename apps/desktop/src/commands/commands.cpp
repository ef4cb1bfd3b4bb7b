/*
 * Turns the backend's JSON answer into command rows, runs a row's action through a table from
 * action name to function, and records the result in the journal and at the backend. An Outcome
 * carries success or an error text all the way: run_action yields it, and finish hands it first to
 * the journal, then to the log, then to the write-back. A row's own fields are parsed strictly,
 * while payload arguments of the wrong type count as absent, so an action falls back to its
 * default. Journal and write-back failures inside finish are logged and leave the outcome as it
 * is.
 */
#include "commands/commands.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "app/notifications.h"
#include "base/log.h"
#include "base/timefmt.h"
#include "cloud/analytics.h"
#include "commands/keep_awake.h"

namespace orvanta::commands {
namespace {

using nlohmann::json;

std::expected<std::string, std::string> row_string(const json& row, const char* key) {
  auto it = row.find(key);
  if (it == row.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a string", key));
  return it->get<std::string>();
}

// Takes the JSON by non-const reference because the payload is moved out of it, so the caller must
// not read that element's payload afterwards. The payload key has to be there but may hold any
// JSON value, even null; the payload helpers below cope with non-objects.
std::expected<CommandRow, std::string> parse_row(json& j) {
  if (!j.is_object()) return std::unexpected("invalid type: expected a command object");
  if (!j.contains("payload")) return std::unexpected("missing field `payload`");
  CommandRow row;
  // Moved, not copied: a copy recurses once per nesting level, and a deeply nested payload would exhaust the
  // loop thread's stack.
  row.payload = std::move(j.at("payload"));
  // Checked in this order, so the error names the first bad field: a row lacking both action and
  // nonce reports "missing field `action`".
  for (auto [key, out] : {std::pair{"id", &row.id}, std::pair{"action", &row.action},
                          std::pair{"nonce", &row.nonce}, std::pair{"expires_at", &row.expires_at}}) {
    auto v = row_string(j, key);
    if (!v) return std::unexpected(v.error());
    *out = std::move(*v);
  }
  return row;
}

Outcome send_notification(const LoopContext& ctx, const json& payload) {
  return notifications::imp::deliver(ctx.app, payload_string(payload, "title").value_or("Orvanta"),
                                     payload_string(payload, "body").value_or(""));
}

Outcome start_keep_awake(const LoopContext& ctx, const json& payload) {
  // Only a JSON true counts; 1 or "true" leaves the lid option off. The contains test must come
  // before the const operator[], which may not be used with an absent key.
  bool lid_closed = payload.is_object() && payload.contains("lid_closed") && payload["lid_closed"] == true;
  // An absent, negative or fractional duration gives the default of 300 seconds. An explicit 0 is
  // passed on as 0, and start_keep_awake_for raises it to 1 second.
  return start_keep_awake_for(ctx.app, payload_uint(payload, "duration_secs").value_or(kDefaultKeepAwakeSecs),
                              lid_closed);
}

using Action = std::function<Outcome(const LoopContext&, const json&)>;

// Actions that need nothing from the payload.
Action plain(std::function<Outcome(const AppHandle&)> run) {
  // The callable is moved into the closure, so the table entry owns it after plain has returned.
  return [run = std::move(run)](const LoopContext& c, const json&) { return run(c.app); };
}

Action volume(platform::VolumeStep step) {
  return plain([step](const AppHandle& app) { return change_volume(app, step); });
}

Outcome action_outcome(const LoopContext& ctx, const CommandRow& row) {
  using platform::VolumeStep;
  // Built once, on the first call, and kept for the life of the process. Entries must therefore
  // not capture anything of the current call; context and payload reach them as arguments.
  static const std::vector<std::pair<std::string, Action>> table = {
      {"lock", plain(lock_now)},
      {"sleep", plain(sleep_now)},
      {"lock_sleep",
       [](const LoopContext& c, const json&) { return lock_sleep(c.app, c.timing.lock_sleep_pause); }},
      {"volume_up", volume(VolumeStep::Up)},
      {"volume_down", volume(VolumeStep::Down)},
      {"mute_toggle", volume(VolumeStep::MuteToggle)},
      {"keep_awake_start", start_keep_awake},
      {"keep_awake_stop", plain([](const AppHandle& app) {
         stop_keep_awake(app);
         return Outcome{};
       })},
      {"media_play_pause", plain(media_play_pause)},
      {"send_notification", send_notification},
  };
  // Names must match exactly, including case, and the action blocks this thread until it returns.
  for (const auto& [action, run] : table)
    if (action == row.action) return run(ctx, row.payload);
  return std::unexpected("unsupported action: " + row.action);
}

}  // namespace

Outcome run_action(const LoopContext& ctx, const CommandRow& row) {
  return action_outcome(ctx, row);
}

std::string command_label(const CommandRow& row) {
  return row.action + " (" + row.id + ")";
}

// The parser stores 300 as unsigned, but -5, 300.0, 3e2 and integers too large for 64 bits as
// other kinds, which give nullopt here. A json value built in code from a plain int is signed and
// is refused too, so such callers need an unsigned literal.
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

// An empty array is valid and gives an empty vector. Errors found after the JSON has parsed quote
// the whole body.
std::expected<std::vector<CommandRow>, std::string> parse_rows(const std::string& body) {
  auto parsed = backend::parse_json("parse rows", body);
  if (!parsed) return std::unexpected(parsed.error());
  auto fail = [&](const std::string& what) {
    return std::unexpected("parse rows: " + what + " (body: " + body + ")");
  };
  if (!parsed->is_array()) return fail("invalid type: expected an array of commands");
  std::vector<CommandRow> rows;
  rows.reserve(parsed->size());
  // Not const, because parse_row moves each payload out of the parsed document.
  for (auto& j : *parsed) {
    auto row = parse_row(j);
    if (!row) return fail(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

Outcome complete(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome) {
  // Both branches of p_error are json so that the conditional has one type: null on success, the
  // error text otherwise.
  json body{{"p_device_token", ctx.device_token},
            {"p_command_id", command_id},
            {"p_status", outcome ? "succeeded" : "failed"},
            {"p_error", outcome ? json(nullptr) : json(outcome.error())}};
  auto answer = backend::rpc(ctx.config, "complete_command", body, ctx.timing.rpc_timeout);
  // Only the call's own failure matters here; the content of the answer is not looked at.
  if (!answer) return std::unexpected(answer.error());
  return {};
}

void report_status(const LoopContext& ctx, const std::string& command_id, const Outcome& outcome) {
  if (auto sent = complete(ctx, command_id, outcome); !sent)
    logf("commands: status writeback failed for {}: {}", command_id, sent.error());
}

// Takes the configuration and token on their own instead of a LoopContext, so that background
// tasks can call it with copies. The boolean is the backend's answer: false means the call worked
// but the command was not cancelled, which is different from an error.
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

// A nonce with no "received" row changes nothing and logs nothing, because the store reports only
// SQL errors.
void journal_mark_running(LoopContext& ctx, const std::string& nonce) {
  if (auto r = ctx.store.mark_running(nonce); !r)
    logf("commands: journal mark_running failed for {}: {} (non-fatal)", nonce, r.error());
}

// Splits the error text at its first ": ". "unsupported action: reboot" becomes code "unsupported
// action" and message "reboot"; "remote_disabled" has no separator, so it is all code and the
// message stays NULL.
void journal_complete(LoopContext& ctx, const std::string& nonce, const Outcome& outcome) {
  std::expected<void, std::string> r;
  if (outcome) {
    r = ctx.store.mark_terminal(nonce, "succeeded", std::nullopt, std::nullopt);
  } else if (size_t at = outcome.error().find(": "); at != std::string::npos) {
    // The + 2 steps over the colon and the space; a text that ends in ": " gives an empty message,
    // not an error.
    r = ctx.store.mark_terminal(nonce, "failed", outcome.error().substr(0, at),
                                outcome.error().substr(at + 2));
  } else {
    r = ctx.store.mark_terminal(nonce, "failed", outcome.error(), std::nullopt);
  }
  if (!r) logf("commands: journal mark_terminal failed for {}: {} (non-fatal)", nonce, r.error());
}

// Goes by command id and not by nonce, since a cancel request names its target by id.
void journal_mark_cancelled(LoopContext& ctx, const std::string& command_id) {
  if (auto r = ctx.store.mark_cancelled_by_command_id(command_id); !r)
    logf("commands: journal mark_cancelled failed for {}: {} (non-fatal)", command_id, r.error());
}

void finish(LoopContext& ctx, const CommandRow& row, const Outcome& outcome) {
  // The journal comes before the write-back, so the outcome is on local record even if the process
  // ends during the network call.
  journal_complete(ctx, row.nonce, outcome);
  if (outcome) {
    logf("commands: {} succeeded", command_label(row));
  } else {
    logf("commands: {} failed: {}", command_label(row), outcome.error());
  }
  report_status(ctx, row.id, outcome);
}

}  // namespace orvanta::commands
