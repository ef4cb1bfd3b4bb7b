#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "clock.h"
#include "log.h"

namespace orvanta::helperd {

// Who may talk to the daemon. On macOS the peer's code signature decides (team and code identifier, checked
// through the Security framework). Elsewhere the kernel's record of the peer decides: first its uid, which is
// the real boundary, then the executable it runs.
struct PeerPolicy {
  std::string team_id;
  std::string agent_identifier;
  std::filesystem::path security_framework;

  std::vector<uid_t> allowed_uids;
  std::string allowed_group;               // members of this group are allowed as well; empty: no group
  std::filesystem::path agent_executable;  // absolute and canonical, as /proc/<pid>/exe shows it
  uid_t agent_owner = 0;                   // the agent executable must belong to this uid
};

// Everything the daemon's behaviour depends on. The shipped program always runs default_config(); tests build
// their own record (temporary socket, fake pmset, their own peer, short intervals, captured log).
// Fields with a default here came after fixtures that build this record without them; the defaults suit a
// daemon run by a test: the running uid owns the socket directory, and no per-uid cap.
struct Config {
  std::filesystem::path socket_dir;
  std::filesystem::path socket_path;
  // The socket directory must belong to this uid (root in the product) and be writable by it alone.
  uid_t socket_dir_owner = ::geteuid();
  std::filesystem::path pmset;
  Duration pmset_timeout = std::chrono::seconds(4);  // a run still going after this is killed
  PeerPolicy peer;

  Duration lease_timeout;
  Duration max_session;
  Duration watchdog_period;

  // Bounds on what one local client can tie up (a zero duration or count means no limit).
  std::size_t max_connections;              // live authorized connections, each with its own thread
  std::size_t max_connections_per_uid = 0;  // of those, how many one peer uid may hold
  Duration first_frame_timeout;  // an authorized connection must send its first request within this
  Duration idle_timeout = std::chrono::seconds(30);  // and each further request within this of the last
  Duration write_timeout;   // a reply that cannot be written within this ends the connection
  Duration accept_backoff;  // pause after an accept failure caused by exhausted resources

  LogSink log;
};

PeerPolicy default_peer_policy();
Config default_config();

}  // namespace orvanta::helperd
