#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>

#include "config.h"
#include "log.h"

namespace orvanta::helperd {

// The one check of a newly accepted connection's peer: on macOS its code signature, elsewhere the kernel's
// credentials of the peer and the executable it runs. Logs the failing step; the caller logs the refusal.
bool verify_peer(int fd, const PeerPolicy& policy, const Logger& log);

// Process id of the peer, or -1 when it cannot be read.
pid_t peer_pid(int fd);

// User id of the peer, when it can be read.
std::optional<uid_t> peer_uid(int fd);

// The agent executable may only be trusted when it is a regular file owned by `owner` that neither group
// nor others can write. The reason otherwise.
std::expected<void, std::string> agent_file_trusted(const struct stat& file, uid_t owner);

}  // namespace orvanta::helperd
