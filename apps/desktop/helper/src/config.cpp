#include "config.h"

#include <chrono>

// Fixed when the daemon is built; see the cache variables in CMakeLists.txt.
#ifndef ORVANTA_HELPER_TEAM_ID
#error "ORVANTA_HELPER_TEAM_ID must be defined by the build"
#endif
#ifndef ORVANTA_HELPER_AGENT_IDENTIFIER
#error "ORVANTA_HELPER_AGENT_IDENTIFIER must be defined by the build"
#endif
#ifndef ORVANTA_HELPER_GROUP
#error "ORVANTA_HELPER_GROUP must be defined by the build"
#endif
#ifndef ORVANTA_HELPER_AGENT_PATH
#error "ORVANTA_HELPER_AGENT_PATH must be defined by the build"
#endif

namespace orvanta::helperd {

using namespace std::chrono_literals;

PeerPolicy default_peer_policy() {
  return PeerPolicy{
      .team_id = ORVANTA_HELPER_TEAM_ID,
      .agent_identifier = ORVANTA_HELPER_AGENT_IDENTIFIER,
      .security_framework = "/System/Library/Frameworks/Security.framework/Security",
      .allowed_uids = {0},
      .allowed_group = ORVANTA_HELPER_GROUP,
      .agent_executable = ORVANTA_HELPER_AGENT_PATH,
      .agent_owner = 0,
  };
}

Config default_config() {
  return Config{
      .socket_dir = "/var/run/com.orvanta.helper",
      .socket_path = "/var/run/com.orvanta.helper/sock",
      .socket_dir_owner = 0,
      .pmset = "/usr/bin/pmset",
      // pmset answers in well under a second; the agent gives up on a reply after 5 s, so a hung run must
      // fail before that for the agent to read why.
      .pmset_timeout = 4s,
      .peer = default_peer_policy(),
      .lease_timeout = 15s,
      .max_session = 24h,
      .watchdog_period = 1s,
      // The agent holds one connection per lease plus short one-shot ones; 64 leaves ample room.
      .max_connections = 64,
      // A few users' agents at once, and no one user's clients can take every thread.
      .max_connections_per_uid = 16,
      // The agent sends its request right after connecting and waits 5 s for replies itself.
      .first_frame_timeout = 10s,
      // The agent pings every 5 s. Twice the lease: a connection this quiet has lost any lease it held
      // 15 s ago, so closing it only frees its thread.
      .idle_timeout = 30s,
      .write_timeout = 10s,
      .accept_backoff = 100ms,
      .log = stderr_sink(),
  };
}

}  // namespace orvanta::helperd
