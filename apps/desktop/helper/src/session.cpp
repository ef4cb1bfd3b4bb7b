/*
 * Holds the rules for ending a session and for spacing restore retries. The caller supplies the
 * current time, and no function here changes the session.
 */
#include "session.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>

namespace orvanta::helperd {

bool lease_expired(Instant renewed_at, Duration lease, Instant now) {
  return elapsed(renewed_at, now) > lease;
}

bool lease_exceeded_max(Instant enabled_at, Duration max, Instant now) {
  return elapsed(enabled_at, now) > max;
}

bool agent_alive(pid_t pid) {
  // To kill, 0 and negative pids mean process groups or every process, so an unknown agent (-1)
  // counts as gone.
  if (pid < 1) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

PendingRestore retry_after(const std::optional<PendingRestore>& previous, Instant now, Duration first,
                           Duration cap) {
  // With first 1 s and cap 5 s, successive failures wait 1, 2, 4, 5 and 5 s.
  const Duration delay = previous ? std::min(previous->delay * 2, cap) : std::min(first, cap);
  return PendingRestore{.next_try = now + delay, .delay = delay};
}

std::optional<std::string_view> watchdog_reason(const Session& session, Duration lease, Duration max,
                                                Instant now) {
  if (lease_expired(session.renewed_at, lease, now)) return "lease lapsed (no renewal)";
  if (lease_exceeded_max(session.enabled_at, max, now)) return "max session duration reached";
  if (!agent_alive(session.agent_pid)) return "controlling agent gone";
  return std::nullopt;
}

}  // namespace orvanta::helperd
