/*
 * Runs the remote command thread and sets its pace. Each turn notes the time, lets poll_cycle fire
 * a due action and handle the fetched rows, then sleeps in wait_for_next until the wait runs out
 * or a wake arrives. The wait is the backoff after failures, the long safety interval while the
 * push channel is joined, and the poll interval otherwise. Every row passes the local switch, the
 * nonce check and the expiry check, in that order, before it can act. The LoopContext, with the
 * journal inside it, is shared by all the steps and belongs to this thread.
 */
#include "commands/command_loop.h"

#include <algorithm>

#include "base/log.h"
#include "base/timefmt.h"
#include "cloud/analytics.h"
#include "cloud/reconnect.h"
#include "commands/pending.h"
#include "sys/allocator.h"

namespace orvanta::commands {
namespace {

using nlohmann::json;

// Matched exactly, including case. Other actions are not held back by a delay_secs in their
// payload.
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
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // escaped as control characters; with it, UTF-8 text stays readable.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

// Transport errors and malformed bodies come back the same way, so poll_cycle backs off for both.
std::expected<std::vector<CommandRow>, std::string> fetch(const LoopContext& ctx) {
  auto body = backend::rpc(ctx.config, "fetch_commands", json{{"p_device_token", ctx.device_token}},
                           ctx.timing.rpc_timeout);
  if (!body) return std::unexpected(body.error());
  return parse_rows(*body);
}

// Asked per row and not cached, so a change to the switch applies from the next row of a batch.
bool remote_enabled(const LoopContext& ctx) {
  return ctx.app->state().remote_enabled.get();
}

// Past expires_at by more than the skew (whole seconds, truncated) is expired, however far back; an
// unreadable time is not.
bool expired(const LoopContext& ctx, const CommandRow& row) {
  auto at = timefmt::parse_rfc3339_instant(row.expires_at);
  if (!at) {
    logf("commands: unparseable expires_at {}: not an RFC 3339 date-time — skipping local expiry check",
         debug_quoted(row.expires_at));
    return false;
  }
  // The comparison is strict: at the default skew a row 30 whole seconds late still runs, and one
  // 31 seconds late does not.
  return timefmt::whole_seconds_since(*at, ctx.app->clock().wall()) > ctx.timing.expiry_skew;
}

// Reports without touching the journal, for rows that were turned away before they got an entry of
// their own.
void refuse(const LoopContext& ctx, const CommandRow& row, const std::string& error) {
  report_status(ctx, row.id, std::unexpected(error));
}

// The replay guard: only a fresh insertion lets the row go on.
bool accept_nonce(LoopContext& ctx, const CommandRow& row) {
  auto inserted = ctx.store.record_received(row.nonce, row.id, row.action);
  // Fails closed: if the nonce cannot be stored, a repeat could not be detected later, so the
  // command is not run at all.
  if (!inserted) {
    logf("commands: journal error for {}: {} — refusing to execute", command_label(row), inserted.error());
    refuse(ctx, row, "journal_error: " + inserted.error());
    return false;
  }
  if (!*inserted) {
    logf("commands: refusing {} — nonce already seen (replay)", command_label(row));
    refuse(ctx, row, "nonce_replay");
    return false;
  }
  return true;
}

// Completes the entry that accept_nonce has just made, so the journal does not keep an expired
// command as merely received.
void refuse_expired(LoopContext& ctx, const CommandRow& row) {
  logf("commands: refusing {} — expired at {} (past local skew window)", command_label(row), row.expires_at);
  Outcome outcome = std::unexpected("expired");
  journal_complete(ctx, row.nonce, outcome);
  logf("commands: {} failed: {}", command_label(row), outcome.error());
  report_status(ctx, row.id, outcome);
}

// The running mark precedes the action and finish follows it, so the journal shows a command as
// started while its action is under way.
void run_now(LoopContext& ctx, const CommandRow& row, bool delayed) {
  journal_mark_running(ctx, row.nonce);
  Outcome outcome = run_action(ctx, row);
  analytics::record_usage(ctx.app, "command_executed",
                          {{"action", row.action}, {"delayed", delayed}, {"success", outcome.has_value()}});
  finish(ctx, row, outcome);
}

// Must run before the first poll, while the journal holds only entries from earlier runs. Errors
// are logged and the loop carries on.
void startup_maintenance(LoopContext& ctx) {
  if (auto n = ctx.store.reconcile_interrupted(); !n) {
    logf("commands: journal reconcile failed: {} (non-fatal)", n.error());
  } else if (*n > 0) {
    logf("commands: reconciled {} interrupted command(s) on startup", *n);
  }
  if (auto n = ctx.store.prune_older_than_secs(kJournalRetentionSecs); !n)
    logf("commands: journal prune failed: {} (non-fatal)", n.error());
  ctx.store.release_memory();  // nothing of the journal is read again until a command comes
}

using Steady = std::chrono::steady_clock;

// False when every sender is gone: the loop ends. Wakes queued meanwhile count as one, and a wake never
// brings the next poll closer than min_gap after the last one began: a flood of nudges costs one poll per
// gap.
bool wait_for_next(wake::Receiver& wake, std::chrono::nanoseconds wait, Steady::time_point polled,
                   std::chrono::milliseconds min_gap) {
  switch (wake.recv_timeout(std::chrono::duration_cast<Steady::duration>(wait))) {
    case wake::Recv::Message:
      wake.drain();
      break;
    case wake::Recv::Timeout:
      return true;
    case wake::Recv::Closed:
      return false;
  }
  // The deadline is fixed once, so further wakes cannot push it back. If a poll starts at 0 s and
  // a nudge comes at 0.6 s, the next poll starts at 2 s with the default gap; if the poll itself
  // took 3 s, this returns at once.
  for (Steady::time_point earliest = polled + min_gap;;) {
    Steady::time_point now = Steady::now();
    if (now >= earliest) return true;
    switch (wake.recv_timeout(earliest - now)) {
      case wake::Recv::Message:
        wake.drain();
        // Continues the for loop, not the switch: the time left is worked out again against the
        // same deadline.
        continue;
      case wake::Recv::Timeout:
        return true;
      case wake::Recv::Closed:
        // A closed channel ends the loop right away, without sitting out the rest of the gap.
        return false;
    }
  }
}

}  // namespace

// Zero has to be handled first, because subtracting 1 from it would wrap. Four failures give 2000
// * 8 = 16000 ms by default, and more than four go straight to the cap.
std::chrono::milliseconds poll_wait(uint32_t poll_failures, const Timing& timing) {
  if (poll_failures == 0) return timing.poll_interval;
  if (poll_failures > 4) return timing.backoff_cap;
  return timing.poll_interval * (1 << (poll_failures - 1));
}

// Recording the nonce before the expiry check means that even an expired row uses its nonce up.
// The delay and cancel routes come after both checks, so they are guarded like an immediate run.
void handle_row(LoopContext& ctx, const CommandRow& row) {
  logf("commands: received {}", command_label(row));
  if (!remote_enabled(ctx)) {
    logf("commands: refusing {} — remote commands disabled locally", command_label(row));
    return refuse(ctx, row, "remote_disabled");
  }
  if (!accept_nonce(ctx, row)) return;
  if (expired(ctx, row)) return refuse_expired(ctx, row);
  auto delay = payload_uint(row.payload, "delay_secs");
  bool delayed = delay && *delay > 0;
  if (delayed && is_delayable(row.action)) return install_pending(ctx, row, std::min(*delay, kMaxDelaySecs));
  if (row.action == "cancel_pending_lock") return cancel_route(ctx, row);
  run_now(ctx, row, delayed);
}

std::chrono::milliseconds poll_cycle(LoopContext& ctx, uint32_t& poll_failures) {
  // Done ahead of the request so that a failing backend cannot keep a due action from firing.
  fire_due_pending(ctx);
  auto rows = fetch(ctx);
  if (!rows) {
    logf("commands: poll error: {}", rows.error());
    if (poll_failures < UINT32_MAX) ++poll_failures;
    return poll_wait(poll_failures, ctx.timing);
  }
  poll_failures = 0;
  for (const auto& row : *rows) handle_row(ctx, row);
  // Skipped after an empty poll, which added nothing to the journal.
  if (!rows->empty()) ctx.store.release_memory();  // the journal is idle again until the next command
  return poll_wait(0, ctx.timing);
}

void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake) {
  run_command_loop(app, std::move(config), std::move(record), std::move(wake), Timing{});
}

void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake, const Timing& timing, const PaceTiming& pace) {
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
    // Taken before the poll, so the minimum gap runs from start to start and the time spent
    // handling rows counts towards it.
    Steady::time_point polled = Steady::now();
    auto wait = poll_cycle(ctx, poll_failures);
    // Only a successful poll may be stretched to the safety interval. After two failures the 4 s
    // backoff stands even while the channel is joined.
    if (poll_failures == 0 && app->state().realtime_joined.load()) wait = pace.safety_interval;
    platform::release_unused_stack();
    // Jitter changes the timeout alone; the minimum gap is passed on as it is and applies only
    // when a wake cuts the wait short.
    if (!wait_for_next(wake, reconnect::jitter(wait, reconnect::wall_seed()), polled, pace.min_poll_gap))
      return;
  }
}

}  // namespace orvanta::commands
