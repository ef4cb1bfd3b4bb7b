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

// A restore of sleep whose pmset run failed; the watchdog tries it again.
struct PendingRestore {
  Instant next_try;
  Duration delay;  // between the failed try and the next
};

// Shared by the accept loop, the watchdog and every connection. The mutex also covers the pmset runs that go
// with a change of the slot, so the setting and the slot never disagree.
struct SessionSlot {
  std::mutex mutex;
  std::optional<Session> session;
  std::optional<PendingRestore> pending_restore;  // never while a session holds the setting on
};

// When to try a failed restore again: `first` after the first failure, then each delay twice the one
// before, up to `cap`, so that a pmset that keeps failing is neither given up nor run every second.
PendingRestore retry_after(const std::optional<PendingRestore>& previous, Instant now, Duration first,
                           Duration cap);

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
