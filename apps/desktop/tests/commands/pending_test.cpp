// The delayed action: replacement, firing, the remote cancel route and the tray's cancel.
#include <gtest/gtest.h>

#include "commands/pending.h"
#include "fakes/command_harness.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// Follows a delayed command from handle(), which puts it in the single pending slot, to each way
// it can leave: firing, replacement by a newer command, refusal, the remote cancel command and the
// tray. Time moves only when a test advances the fake clock, and a due action runs only when the
// test then calls fire_due(). Each outcome is compared across the journal row, the requests the
// backend received, the usage events and the calls of the fake tools.
class PendingTest : public ::testing::Test, public CommandHarness {
 protected:
  void fire_due() { commands::fire_due_pending(ctx); }
  size_t sleepnow_calls() const {
    size_t n = 0;
    // Adds one for each call whose whole argument list is "sleepnow"; other uses of pmset don't
    // count.
    for (const auto& c : tools.calls("pmset")) n += c == std::vector<std::string>{"sleepnow"};
    return n;
  }
  // The evidence of a lock attempt is the log line left when the login framework fails to load.
  bool lock_attempted() const {
    for (const auto& l : logs.all())
      if (l.starts_with("dlopen(login.framework) failed: ")) return true;
    return false;
  }
};

TEST_F(PendingTest, ANewerDelayedCommandReplacesTheOlderOne) {
  handle(row("L", "lock", {{"delay_secs", 5}}));
  agent.fake_clock->advance(2s);
  handle(row("S", "sleep", {{"delay_secs", 10}}));

  // The journal is already updated when handle() returns, while the backend request and its log
  // line may come later and are waited for.
  EXPECT_EQ(journal("nonce-L")->status, "cancelled");
  EXPECT_TRUE(journal("nonce-L")->completed);
  ASSERT_TRUE(backend.wait_for(rpc_path("cancel_command"), 1));
  EXPECT_EQ(cancel_requests(), std::vector<std::string>{"L"});
  EXPECT_TRUE(
      eventually([&] { return logs.contains("commands: replaced pending lock — cancelled prior row L"); }));
  EXPECT_TRUE(logs.contains("commands: pending sleep (S) fires in 10s"));

  agent.fake_clock->advance(9s);  // 11 s after the lock: the lock's time has passed, the sleep's has not
  fire_due();
  EXPECT_TRUE(completions().empty());
  EXPECT_EQ(sleepnow_calls(), 0u);

  // Now 12 s in, exactly when the sleep is due (2 + 10), so an action fires at its time and not
  // only after it.
  agent.fake_clock->advance(1s);
  fire_due();
  EXPECT_FALSE(pending());
  EXPECT_EQ(sleepnow_calls(), 1u);
  EXPECT_FALSE(lock_attempted());
  EXPECT_EQ(journal("nonce-S")->status, "succeeded");
  EXPECT_TRUE(journal("nonce-S")->started);
  // Only S is reported as completed; the replaced L went out as a cancel request instead.
  ASSERT_EQ(completions().size(), 1u);
  EXPECT_EQ(completions()[0]["p_command_id"], "S");
  EXPECT_EQ(completions()[0]["p_status"], "succeeded");
  ASSERT_FALSE(usage.all().empty());
  EXPECT_EQ(usage.all().back().second, json({{"action", "sleep"}, {"delayed", true}, {"success", true}}));
}

TEST_F(PendingTest, ReplaceCancelReportsARowThatCannotBeCancelled) {
  // HTTP 200 with the body false: the request worked, but the backend did not cancel the row.
  backend.set_default(rpc_path("cancel_command"), {200, "false"});
  handle(row("L", "lock", {{"delay_secs", 5}}));
  handle(row("S", "lock_sleep", {{"delay_secs", 5}}));
  EXPECT_TRUE(eventually([&] {
    return logs.contains("commands: replaced pending lock — prior row L not in cancellable state");
  }));
}

TEST_F(PendingTest, ADueActionIsRefusedWhileRemoteCommandsAreOff) {
  handle(row("L", "lock_sleep", {{"delay_secs", 5}}));
  // Switched off after the command was accepted, so the setting has to be read again when the
  // action falls due.
  agent.state().remote_enabled.set(false);
  agent.fake_clock->advance(5s);
  fire_due();
  EXPECT_FALSE(pending());
  EXPECT_EQ(journal("nonce-L")->status, "failed");
  EXPECT_EQ(journal("nonce-L")->error_code, "remote_disabled");
  EXPECT_EQ(completions().at(0)["p_error"], "remote_disabled");
  EXPECT_TRUE(usage.all().empty());
  EXPECT_TRUE(tools.all_calls().empty());
  EXPECT_TRUE(logs.contains("commands: skipping pending lock_sleep (L) — remote commands disabled"));
}

TEST_F(PendingTest, CancelRouteOutcomes) {
  // `pending` says whether a lock P is waiting first, and `cancelled` lists the ids the backend
  // should be asked to cancel. A command_id naming another row, X, leaves P waiting, while one of
  // the wrong type, 7, counts as absent and cancels P. P is dropped locally even when the backend
  // refuses or fails.
  struct Case {
    const char* name;
    bool pending;
    json payload;
    FakeAnswer answer;
    std::optional<std::string> error;
    bool pending_after;
    std::vector<std::string> cancelled;
  } cases[] = {
      {"nothing", false, json::object(), {200, "true"}, "no_pending_action", false, {}},
      {"current", true, json::object(), {200, "true"}, std::nullopt, false, {"P"}},
      {"refused", true, json::object(), {200, "false"}, "not_cancellable: P", false, {"P"}},
      {"failing", true, json::object(), {503, "down"}, "cancel_command_rpc: HTTP 503: down", false, {"P"}},
      {"other", true, {{"command_id", "X"}}, {200, "true"}, std::nullopt, true, {"X"}},
      {"mistyped", true, {{"command_id", 7}}, {200, "true"}, std::nullopt, false, {"P"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "other" case leaves its P waiting. Without this reset the next P would replace it and
    // send a cancel request of its own.
    agent.state().pending.set(std::nullopt);
    // The nonce differs per case because the journal accepts each one only once.
    if (c.pending) handle(row("P", "lock", {{"delay_secs", 60}}, std::string("pending-") + c.name));
    size_t before = backend.count(rpc_path("cancel_command"));
    size_t events = usage.all().size();
    // Queued only when a request is expected; an unused answer would be left over for a later
    // case.
    if (!c.cancelled.empty()) backend.push(rpc_path("cancel_command"), c.answer);
    handle(row(c.name, "cancel_pending_lock", c.payload));

    auto sent = cancel_requests();
    // Requests pile up over the cases, so those sent before this one are skipped: with `before` at
    // 2, the comparison starts at the third.
    EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<long>(before), sent.end()), c.cancelled);
    EXPECT_EQ(pending().has_value(), c.pending_after);
    auto r = journal(std::string("nonce-") + c.name);
    EXPECT_EQ(r->status, c.error ? "failed" : "succeeded");
    EXPECT_EQ(completions().back()["p_command_id"], c.name);
    EXPECT_EQ(completions().back()["p_error"], c.error ? json(*c.error) : json(nullptr));
    if (c.cancelled == std::vector<std::string>{"P"}) {
      EXPECT_EQ(journal(std::string("pending-") + c.name)->status, "cancelled");
    }
    // No usage event when there was nothing to cancel; one "command_canceled" otherwise.
    auto after = usage.all();
    ASSERT_EQ(after.size(), events + (c.cancelled.empty() ? 0 : 1));
    if (!c.cancelled.empty()) {
      EXPECT_EQ(after.back().first, "command_canceled");
      // Success here is the backend's answer, so it is false for "refused" and "failing" although
      // P is gone locally.
      EXPECT_EQ(after.back().second, json({{"success", !c.error}}));
    }
  }
}

TEST_F(PendingTest, TrayCancel) {
  commands::cancel_pending_via_tray(agent.app);
  EXPECT_TRUE(logs.contains("cancel_pending: no pending action to cancel"));

  // Not paired: dropped locally, nothing sent.
  handle(row("A", "lock", {{"delay_secs", 60}}));
  commands::cancel_pending_via_tray(agent.app);
  EXPECT_FALSE(pending());
  EXPECT_TRUE(logs.contains("cancel_pending: no server context yet — clearing local pending only"));
  EXPECT_TRUE(cancel_requests().empty());

  // Paired: cancelled on the backend from a thread of its own; the journal row is left for the next start.
  agent.state().server.set(ServerCtx{backend.url(), "anon-key", "device-token-1"});
  handle(row("B", "sleep", {{"delay_secs", 60}}));
  commands::cancel_pending_via_tray(agent.app);
  EXPECT_FALSE(pending());
  ASSERT_TRUE(backend.wait_for(rpc_path("cancel_command"), 1));
  EXPECT_EQ(cancel_requests(), std::vector<std::string>{"B"});
  EXPECT_TRUE(eventually([&] { return logs.contains("cancel_pending: cancelled B"); }));
  // Still "received", a status that reconcile_interrupted turns into "interrupted".
  EXPECT_EQ(journal("nonce-B")->status, "received");
  EXPECT_TRUE(completions().empty());
}

}  // namespace
}  // namespace orvanta::testing
