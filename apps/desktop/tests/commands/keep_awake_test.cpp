// Keep-awake sessions with the recording caffeinate on PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "cloud/heartbeat.h"
#include "commands/keep_awake.h"
#include "fakes/command_harness.h"
#include "tray/tick.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

// Runs keep-awake sessions against a fake caffeinate and a fake clock, and follows them through
// the process itself, the heartbeat's end time, the tray, the log and the usage events. Sessions
// have to be started with start(), because it counts the successful ones and session_pid() waits
// for that many recorded pids before it takes the last. Advancing the fake clock ends nothing by
// itself; a session ends by a stop, a new start or a tick.
class KeepAwakeTest : public ::testing::Test, public CommandHarness {
 protected:
  // The running session's caffeinate, as the fake recorded its pid.
  std::optional<pid_t> session_pid() {
    // Asked first, so that a test expecting no session gets its answer at once instead of waiting
    // for a pid.
    if (!agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }))
      return std::nullopt;
    auto pids_file = tools.tool("caffeinate").string() + ".pids";
    std::vector<std::string> pids;
    // Right after a second start the file may still hold only the first pid. Waiting for two lines
    // keeps the replaced process from being taken for the running one.
    EXPECT_TRUE(eventually([&] {
      pids = FakeTools::read_lines(pids_file);
      return pids.size() >= sessions;
    }));
    if (pids.size() < sessions || pids.empty()) return std::nullopt;
    return static_cast<pid_t>(std::stol(pids.back()));
  }
  // Starts a session; counts the ones that run.
  std::expected<void, std::string> start(uint64_t secs, bool lid_closed) {
    auto r = start_keep_awake_for(agent.app, secs, lid_closed);
    if (r) ++sessions;
    return r;
  }
  size_t sessions = 0;
  std::optional<std::string> reported_until() { return heartbeat::gather_facts(agent.app).keep_awake_until; }
  // caffeinate records its arguments once it runs, shortly after the spawn.
  std::vector<std::string> caffeinate_call(size_t n) {
    // n counts from one. If the call never comes, the empty result makes the caller's comparison
    // fail instead of reading past the end.
    EXPECT_TRUE(eventually([&] { return tools.calls("caffeinate").size() >= n; }));
    auto calls = tools.calls("caffeinate");
    return calls.size() >= n ? calls[n - 1] : std::vector<std::string>{};
  }
  // Signal 0 only asks whether the pid exists. A killed child that has not been reaped still
  // exists, so this also shows that the process was waited for.
  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
  std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& [name, props] : usage.all()) names.push_back(name);
    return names;
  }
};

TEST_F(KeepAwakeTest, DurationIsClampedToOneSecondAndOneDay) {
  struct Case {
    uint64_t requested;
    uint64_t secs;
  } cases[] = {{0, 1}, {1800, 1800}, {100000, 86400}};
  size_t n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(start(c.requested, false)) << c.requested;
    // -w carries this process's pid, since the test plays the agent, and -t the clamped time: 0
    // becomes 1 and 100000 becomes 86400.
    EXPECT_EQ(caffeinate_call(++n), (std::vector<std::string>{"-dimsu", "-w", std::to_string(::getpid()),
                                                              "-t", std::to_string(c.secs)}));
    EXPECT_EQ(reported_until(),
              timefmt::rfc3339_offset(agent.app->clock().wall() + std::chrono::seconds(c.secs)));
  }
  EXPECT_EQ(reported_until(), "2026-12-16T09:00:00+00:00");
  // The session's own deadline is on the monotonic clock, while the reported end is wall time, so
  // both are checked.
  auto until = agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s->until; });
  EXPECT_EQ(until - agent.app->clock().mono(), 86400s);
}

TEST_F(KeepAwakeTest, StartingAgainReplacesTheSession) {
  ASSERT_TRUE(start(60, false));
  pid_t first = *session_pid();
  EXPECT_TRUE(agent.tray().title.value_or("").ends_with("1m"));  // the tray counts down at once
  agent.fake_clock->advance(5s);
  ASSERT_TRUE(start(120, false));
  // Checked without waiting: the old process must already be gone when start() returns.
  EXPECT_TRUE(gone(first));
  EXPECT_NE(*session_pid(), first);
  auto events = usage.all();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (std::pair<std::string, json>{"keep_awake_started", {{"lid_closed", false}}}));
  EXPECT_EQ(events[1], (std::pair<std::string, json>{
                           "keep_awake_stopped",
                           {{"duration_secs", 5}, {"reason", "replaced"}, {"lid_closed", false}}}));
  EXPECT_EQ(events[2].first, "keep_awake_started");
}

TEST_F(KeepAwakeTest, AFailedStartLeavesNoSession) {
  ASSERT_TRUE(start(60, false));
  pid_t first = *session_pid();
  auto lid = start(60, true);
  ASSERT_FALSE(lid);
  EXPECT_TRUE(lid.error().starts_with("lid_helper: helper not reachable (")) << lid.error();
  // Twelve characters are the length of "lid_helper: ", which the returned error has and the log
  // line lacks.
  EXPECT_TRUE(logs.contains("keep_awake: lid-closed lease failed: " + lid.error().substr(12)));
  EXPECT_FALSE(session_pid());
  EXPECT_TRUE(gone(first));
  // The failed start did end the first session, but neither a stop nor a second start was
  // recorded.
  EXPECT_EQ(event_names(), std::vector<std::string>{"keep_awake_started"});

  tools.remove("caffeinate");
  auto missing = start(60, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "caffeinate_spawn: No such file or directory (os error 2)");
  EXPECT_TRUE(logs.contains("failed to spawn caffeinate: No such file or directory (os error 2)"));
  EXPECT_FALSE(session_pid());
}

TEST_F(KeepAwakeTest, StopEndsTheSessionAndAlwaysWakesTheHeartbeat) {
  auto [sender, receiver] = wake::channel();
  agent.state().heartbeat_wake.set(sender);
  stop_keep_awake(agent.app);
  // With no session there is nothing to record, yet the heartbeat is woken once.
  EXPECT_TRUE(usage.all().empty());
  EXPECT_EQ(receiver.drain(), 1u);

  ASSERT_TRUE(start(600, false));
  pid_t pid = *session_pid();
  // Throws away wakes from the start, so that the one counted below belongs to the stop.
  receiver.drain();
  agent.fake_clock->advance(61s);
  stop_keep_awake(agent.app);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(session_pid());
  EXPECT_EQ(receiver.drain(), 1u);
  EXPECT_EQ(usage.all().back(),
            (std::pair<std::string, json>{
                "keep_awake_stopped", {{"duration_secs", 61}, {"reason", "user"}, {"lid_closed", false}}}));
  // The receiver is local to this test and the agent outlives it, so the sender is taken out
  // first.
  agent.state().heartbeat_wake.set(std::nullopt);
}

TEST_F(KeepAwakeTest, ACaffeinateKilledFromOutsideEndsAtTheNextTick) {
  ASSERT_TRUE(start(600, false));
  pid_t pid = *session_pid();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The tick notices once the process has died; the session's time is far from over.
  EXPECT_TRUE(eventually([&] {
    tick(agent.app);
    return !session_pid();
  }));
  EXPECT_EQ(agent.menu_item("keep_awake_status").text, "Keep Awake: off");
}

TEST_F(KeepAwakeTest, EndTimeIsNotReportedOnceItHasPassed) {
  ASSERT_TRUE(start(60, false));
  // Only wall time moves here, so the monotonic deadline stays ahead and the session lives on. At
  // 59 of 60 seconds the end is still reported; at exactly 60 it no longer is.
  agent.fake_clock->advance_wall(59s);
  EXPECT_TRUE(reported_until());
  agent.fake_clock->advance_wall(1s);
  EXPECT_TRUE(session_pid());  // the tick has not ended it yet
  EXPECT_FALSE(reported_until());
}

}  // namespace
}  // namespace orvanta::testing
