/*
 * Holds at most one delayed action in the shared pending slot and fires, replaces or cancels it.
 * install_pending fills the slot, and fire_due_pending, cancel_route and the tray's cancel empty
 * it. Each removal happens under the slot's lock, so an action taken by one of them is out of
 * reach for the others. Journal steps need the LoopContext and stay with the loop's functions; the
 * tray's path has only the app handle and deals with the slot and the backend.
 */
#include "commands/pending.h"

#include "app/tray_view.h"
#include "base/log.h"
#include "base/threads.h"
#include "cloud/analytics.h"
#include "commands/keep_awake.h"
#include "commands/machine.h"

namespace orvanta::commands {
namespace {

// Leaves the slot empty and returns what was in it, or nullopt if someone else took it first.
std::optional<PendingAction> take_pending(const AppHandle& app) {
  return app->state().pending.with([](std::optional<PendingAction>& slot) {
    std::optional<PendingAction> out;
    out.swap(slot);
    return out;
  });
}

// Backend calls for replaced and locally cancelled actions run off the caller's thread, so neither the loop
// nor the user interface waits for the network.
template <class F>
void detach(F&& body, const std::string& command_id, const char* failure_format) {
  spawn_or_report(std::forward<F>(body),
                  [&](const char* why) { logf(fmt::runtime(failure_format), command_id, why); });
}

// Both formats take the command id, then the reason. They are passed through fmt::runtime, so the
// compiler does not check that the placeholders match the arguments.
constexpr const char* kReplaceCancelFailed = "commands: replace-cancel failed for {}: {} (non-fatal)";
constexpr const char* kTrayCancelFailed = "cancel_pending: cancel_command failed for {}: {}";

// The task may still run after this function has returned, so it captures copies and no reference
// to ctx or previous.
void cancel_replaced(const LoopContext& ctx, const PendingAction& previous) {
  detach(
      [config = ctx.config, token = ctx.device_token, id = previous.command_id, action = previous.action] {
        auto cancelled = cancel_command_rpc(config, token, id);
        if (!cancelled) {
          logf(fmt::runtime(kReplaceCancelFailed), id, cancelled.error());
        } else if (*cancelled) {
          logf("commands: replaced pending {} — cancelled prior row {}", action, id);
        } else {
          logf("commands: replaced pending {} — prior row {} not in cancellable state", action, id);
        }
      },
      previous.command_id, kReplaceCancelFailed);
}

// A list of its own, apart from the table behind run_action: an action that may be delayed must be
// named here too, or it fails when it fires.
Outcome run_pending_action(const LoopContext& ctx, const std::string& action) {
  if (action == "lock") return lock_now(ctx.app);
  if (action == "sleep") return sleep_now(ctx.app);
  if (action == "lock_sleep") return lock_sleep(ctx.app, ctx.timing.lock_sleep_pause);
  return std::unexpected("unsupported pending action: " + action);
}

void fire(LoopContext& ctx, const PendingAction& p) {
  logf("commands: firing pending {} ({})", p.action, p.command_id);
  // Marked before the action runs, so that if the process ends midway, the row is still open and
  // reconcile_interrupted can close it.
  journal_mark_running(ctx, p.nonce);
  Outcome outcome = run_pending_action(ctx, p.action);
  analytics::record_usage(ctx.app, "command_executed",
                          {{"action", p.action}, {"delayed", true}, {"success", outcome.has_value()}});
  journal_complete(ctx, p.nonce, outcome);
  if (auto sent = complete(ctx, p.command_id, outcome); !sent)
    logf("commands: writeback for fired pending {} failed: {}", p.command_id, sent.error());
}

void skip_disabled(LoopContext& ctx, const PendingAction& p) {
  logf("commands: skipping pending {} ({}) — remote commands disabled", p.action, p.command_id);
  // Reported as a failure, so the command is closed both in the journal and at the backend instead
  // of staying open.
  Outcome outcome = std::unexpected("remote_disabled");
  journal_complete(ctx, p.nonce, outcome);
  if (auto sent = complete(ctx, p.command_id, outcome); !sent)
    logf("commands: writeback for cancelled-on-disable pending {} failed: {}", p.command_id, sent.error());
}

// Which command to cancel: the named one, else the current pending one. The local pending action is
// dropped only when it is the one being cancelled.
std::optional<std::string> claim_cancel_target(const AppHandle& app,
                                               const std::optional<std::string>& target) {
  // With "a" pending, no target gives "a" and empties the slot; target "b" gives "b" and leaves
  // "a" pending. With neither a target nor a pending action the result is nullopt. One lock covers
  // the comparison and the reset, so the action dropped is the one compared.
  return app->state().pending.with([&](std::optional<PendingAction>& slot) -> std::optional<std::string> {
    std::optional<std::string> current;
    if (slot) current = slot->command_id;
    auto id = target ? target : current;
    if (id && current == id) slot.reset();
    return id;
  });
}

}  // namespace

void install_pending(LoopContext& ctx, const CommandRow& row, uint64_t delay_secs) {
  // The deadline is on the monotonic clock, so changing the system time does not move it.
  PendingAction next{row.id, row.action, row.nonce,
                     ctx.app->clock().mono() + std::chrono::seconds(delay_secs)};
  // The previous action is handed out of the lock, so the journal and backend work for it does not
  // hold up other users of the slot.
  auto previous = ctx.app->state().pending.with([&](std::optional<PendingAction>& slot) {
    std::optional<PendingAction> old;
    old.swap(slot);
    slot = std::move(next);
    return old;
  });
  logf("commands: pending {} ({}) fires in {}s", row.action, row.id, delay_secs);
  refresh_tray(ctx.app);
  if (!previous) return;
  // The journal belongs to the loop thread and is updated here directly; only the backend call
  // goes to the background.
  journal_mark_cancelled(ctx, previous->command_id);
  cancel_replaced(ctx, *previous);
}

void fire_due_pending(LoopContext& ctx) {
  MonoTime now = ctx.app->clock().mono();
  bool due = ctx.app->state().pending.with(
      [&](std::optional<PendingAction>& slot) { return slot && slot->fire_at <= now; });
  if (!due) return;
  // Taken in a second step: the tray may have cancelled it in between.
  auto p = take_pending(ctx.app);
  if (!p) return;
  // Read when the action is due, not when it was installed, so switching remote commands off
  // during the delay still stops it.
  if (ctx.app->state().remote_enabled.get()) {
    fire(ctx, *p);
  } else {
    skip_disabled(ctx, *p);
  }
}

// Two commands are involved: row is the cancel request, with its own nonce and outcome, and id is
// the command it cancels. finish reports on the request only.
void cancel_route(LoopContext& ctx, const CommandRow& row) {
  journal_mark_running(ctx, row.nonce);
  auto id = claim_cancel_target(ctx.app, payload_string(row.payload, "command_id"));
  if (!id) return finish(ctx, row, std::unexpected("no_pending_action"));
  // Touches only a row that is still "received" or "running"; a target that has already finished
  // keeps its status.
  journal_mark_cancelled(ctx, *id);
  auto cancelled = cancel_command_rpc(ctx.config, ctx.device_token, *id);
  Outcome outcome;
  if (!cancelled) {
    outcome = std::unexpected("cancel_command_rpc: " + cancelled.error());
  } else if (!*cancelled) {
    // An answer of false makes the request itself fail: for target 42 the journal gets code
    // "not_cancellable" and message "42".
    outcome = std::unexpected("not_cancellable: " + *id);
  }
  analytics::record_usage(ctx.app, "command_canceled", {{"success", outcome.has_value()}});
  finish(ctx, row, outcome);
}

void cancel_pending_via_tray(const AppHandle& app) {
  // Taken before any contact with the backend, so the action will not fire even if the server
  // cannot be reached.
  auto p = take_pending(app);
  if (!p) {
    log_line("cancel_pending: no pending action to cancel");
    return;
  }
  refresh_tray(app);
  // Without a server context there is no address or token to call with, so the cancellation stays
  // local.
  auto server = app->state().server.get();
  if (!server) {
    log_line("cancel_pending: no server context yet — clearing local pending only");
    return;
  }
  detach(
      [config = backend::SupabaseConfig{server->base_url, server->anon_key}, token = server->device_token,
       id = p->command_id] {
        auto cancelled = cancel_command_rpc(config, token, id);
        if (!cancelled) {
          logf(fmt::runtime(kTrayCancelFailed), id, cancelled.error());
        } else if (*cancelled) {
          logf("cancel_pending: cancelled {}", id);
        } else {
          logf("cancel_pending: server-side row {} not in cancellable state", id);
        }
      },
      p->command_id, kTrayCancelFailed);
}

}  // namespace orvanta::commands
