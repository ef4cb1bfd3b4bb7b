#pragma once

#include <sys/types.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "clock.h"

namespace orvanta::helperd {

// The one lid-closed session of the daemon.
struct Session {
  Instant enabled_at;
  Instant renewed_at;
  std::uint64_t owner_conn = 0;
  pid_t agent_pid = -1;  // peer of the owning connection, -1 if unknown
};

// Shared by the accept loop, the watchdog and every connection. The mutex also covers the pmset runs that go
// with a change of the slot, so the setting and the slot never disagree.
struct SessionSlot {
  std::mutex mutex;
  std::optional<Session> session;
};

// Strictly more than `lease` since the last renewal.
bool lease_expired(Instant renewed_at, Duration lease, Instant now);
// Strictly more than `max` since the session was enabled.
bool lease_exceeded_max(Instant enabled_at, Duration max, Instant now);
// pid >= 1 and signal 0 reaches it (or is refused for lack of permission, which still means it exists).
bool agent_alive(pid_t pid);

// Why the watchdog should end the session, tested in this order; none while it may go on.
std::optional<std::string_view> watchdog_reason(const Session& session, Duration lease, Duration max,
                                                Instant now);

}  // namespace orvanta::helperd
