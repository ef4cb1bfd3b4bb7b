/*
 * Tests the rules that end a lease and space out restore attempts. The time rules take the current
 * instant as an argument, so the cases step around a fixed t0 without sleeping; only the liveness
 * test deals with real processes.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "session.h"

namespace orvanta::helperd {
namespace {

using namespace std::chrono_literals;

// An arbitrary origin: only differences count, so t0 - 25h may lie before the clock's epoch.
const Instant t0 = Instant(1000s);

TEST(LeaseRules, EndOnlyWhenStrictlyPastTheirLimit) {
  const struct {
    Duration since_renewal;
    bool expired;
  } lapse[] = {{0s, false}, {15s, false}, {15s + 1ns, true}, {-5s, false} /* clock before renewal */};
  for (const auto& c : lapse) {
    EXPECT_EQ(lease_expired(t0, 15s, t0 + c.since_renewal), c.expired) << c.since_renewal.count();
  }
  const struct {
    Duration since_enable;
    bool exceeded;
  } max[] = {{23h, false}, {24h, false}, {24h + 1ns, true}, {-1h, false}};
  for (const auto& c : max) {
    EXPECT_EQ(lease_exceeded_max(t0, 24h, t0 + c.since_enable), c.exceeded) << c.since_enable.count();
  }
}

TEST(AgentAlive, FollowsTheProcess) {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  ASSERT_GT(child, 0);
  int status = 0;
  // Reaping matters: an exited child that has not been waited for still occupies its pid.
  ASSERT_EQ(waitpid(child, &status, 0), child);

  EXPECT_TRUE(agent_alive(getpid()));
  EXPECT_TRUE(agent_alive(1));  // exists even where signalling it is not permitted
  EXPECT_FALSE(agent_alive(child));
  // To kill(), 0 and -1 mean groups of processes rather than one, so neither may count as a living
  // agent.
  EXPECT_FALSE(agent_alive(0));
  EXPECT_FALSE(agent_alive(-1));
}

TEST(WatchdogReason, TestsLapseThenMaximumThenAgent) {
  const Duration lease = 15s, max = 24h;
  const Session alive{.enabled_at = t0, .renewed_at = t0, .owner_conn = 0, .agent_pid = getpid()};
  EXPECT_EQ(watchdog_reason(alive, lease, max, t0 + 15s), std::nullopt);

  Session everything_wrong = alive;
  everything_wrong.enabled_at = t0 - 25h;
  everything_wrong.agent_pid = -1;
  // All three reasons hold at t0 + 16s and the lapse wins. At t0 + 1s the lease is still fresh, so
  // the 25 h session is reported ahead of the missing agent.
  EXPECT_EQ(watchdog_reason(everything_wrong, lease, max, t0 + 16s), "lease lapsed (no renewal)");
  EXPECT_EQ(watchdog_reason(everything_wrong, lease, max, t0 + 1s), "max session duration reached");

  Session unknown_pid = alive;
  unknown_pid.agent_pid = -1;
  EXPECT_EQ(watchdog_reason(unknown_pid, lease, max, t0), "controlling agent gone");
}

TEST(RestoreRetry, WaitsTheFirstDelayThenDoublesUpToTheCap) {
  const Duration first = 1s, cap = 64s;
  const struct {
    std::optional<Duration> previous;
    Duration delay;
  } cases[] = {{std::nullopt, 1s}, {1s, 2s}, {16s, 32s}, {40s, 64s}, {64s, 64s}};
  for (const auto& c : cases) {
    std::optional<PendingRestore> previous;
    // The old next_try lies an hour back to show that the new one counts from now. A 40 s delay
    // would double to 80 s and is cut to 64 s.
    if (c.previous) previous = PendingRestore{.next_try = t0 - 1h, .delay = *c.previous};
    const PendingRestore next = retry_after(previous, t0, first, cap);
    EXPECT_EQ(next.delay, c.delay);
    EXPECT_EQ(next.next_try, t0 + c.delay);
  }
  // The cap also limits the very first delay: 2 min becomes 64 s.
  EXPECT_EQ(retry_after(std::nullopt, t0, 2min, cap).delay, cap);
}

}  // namespace
}  // namespace orvanta::helperd
