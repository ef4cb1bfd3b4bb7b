// A lid-closed session replaced by another, as the keep-awake code does it: the old lease handle is dropped
// and the new lease starts at once, so the old renewal's "disable" and its connection's end reach the daemon
// after the new lease's "enable". The new lease must keep disable-sleep on and go on renewing.
#include <gtest/gtest.h>

#include "daemon_fixture.h"

namespace orvanta::helper {
namespace {

using namespace daemon_testing;

#ifdef ORVANTA_WITH_DAEMON

TEST_F(DaemonTest, ALeaseReplacedAHundredTimesLeavesTheLastOneHoldingDisableSleep) {
  // As in the agent, a poll takes many times as long as a replacement, so the dropped leases' renewals
  // speak up to a poll after their successors enabled, a dozen of them still to come when the last lease
  // starts. The daemon lets a lease lapse after two missed renewals.
  const LeaseTiming timing{.renew_interval = 300ms, .stop_poll = 100ms};
  config.lease_timeout = 2 * timing.renew_interval;
  start();
  auto lease = imp::start_lease(paths, timing);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  for (int i = 0; i < 100; ++i) {
    { LeaseHandle dropped = std::move(*lease); }
    lease = imp::start_lease(paths, timing);
    ASSERT_TRUE(lease.has_value()) << "replacement " << i << ": " << lease.error();
  }

  // Long enough for every dropped lease to have spoken and closed, and for an unrenewed lease to lapse.
  std::this_thread::sleep_for(4 * timing.renew_interval);
  const auto calls = pmset_calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), kEnable) << "disable-sleep was switched off under the last lease";
  EXPECT_EQ(daemon_logged("watchdog restoring sleep"), 0u);
  // Every other lease's connection is closed, so a session still there is the last lease's, renewed.
  auto probe = open_connection(paths);
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(send_frame(*probe, kPingFrame),
            std::unexpected(R"(helper rejected request: {"ok":false,"error":"not the lease owner"})"));

  drop_and_wait_for_restore([&] { LeaseHandle dropped = std::move(*lease); });
  EXPECT_EQ(pmset_calls().back(), kRestore);
}

#endif

}  // namespace
}  // namespace orvanta::helper
