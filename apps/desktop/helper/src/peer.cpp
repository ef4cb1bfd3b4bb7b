#include "peer.h"

#include <errno.h>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "codesign.h"
#include "stream.h"

#if defined(__APPLE__)
#include <sys/un.h>
#else
#include <sys/syscall.h>
#endif

// Linux 6.5 hands out a pidfd of the process that connected, which closes the window in which the connecting
// process could exit and its pid be reused before pidfd_open. The headers of older systems lack the option;
// its value is the generic one used by the architectures listed.
#if defined(__linux__) && !defined(SO_PEERPIDFD) &&                                          \
    (defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
     defined(__riscv))
#define SO_PEERPIDFD 77
#endif

namespace orvanta::helperd {

std::expected<void, std::string> agent_file_trusted(const struct stat& file, uid_t owner) {
  if (!S_ISREG(file.st_mode)) return std::unexpected(std::string("is not a regular file"));
  if (file.st_uid != owner)
    return std::unexpected(fmt::format("is owned by uid {}, not uid {}", file.st_uid, owner));
  if ((file.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(std::string("is writable by group or others"));
  }
  return {};
}

#if defined(__APPLE__)

bool verify_peer(int fd, const PeerPolicy& policy, const Logger& log) {
  return verify_code_signature(fd, policy, log);
}

pid_t peer_pid(int fd) {
  pid_t pid = -1;
  socklen_t length = sizeof pid;
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &length) != 0) return -1;
  return pid;
}

std::optional<uid_t> peer_uid(int fd) {
  uid_t uid = 0;
  gid_t gid = 0;
  if (getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return uid;
}

#else

namespace {

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buffer(1024);
  for (;;) {
    group entry{};
    group* found = nullptr;
    const int err = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

// The supplementary groups the peer had when it connected.
std::vector<gid_t> peer_groups(int fd) {
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      return groups;
    }
    if (errno != ERANGE) break;
    groups.resize(length / sizeof(gid_t) + 1);
  }
  return {};
}

bool uid_allowed(int fd, const ucred& cred, const PeerPolicy& policy) {
  if (std::ranges::find(policy.allowed_uids, cred.uid) != policy.allowed_uids.end()) return true;
  if (policy.allowed_group.empty()) return false;
  const auto gid = group_id(policy.allowed_group);
  if (!gid) return false;
  if (cred.gid == *gid) return true;
  const auto groups = peer_groups(fd);
  return std::ranges::find(groups, *gid) != groups.end();
}

int open_peer_pidfd(int fd, pid_t pid) {
#if defined(SO_PEERPIDFD)
  int pidfd = -1;
  socklen_t length = sizeof pidfd;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && pidfd >= 0) return pidfd;
#endif
  // Older kernels: a pidfd of whatever runs under the recorded pid now. The uid checked before this still
  // holds, and the pidfd is checked again after the executable has been read.
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool still_running(int pidfd) {
  return syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

}  // namespace

bool verify_peer(int fd, const PeerPolicy& policy, const Logger& log) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
    log("could not read peer credentials: {}", error_text(errno));
    return false;
  }
  // The uid is the boundary: any process of an allowed user could connect and then exec the agent binary.
  if (!uid_allowed(fd, cred, policy)) {
    log("peer uid {} is not allowed", cred.uid);
    return false;
  }

  Fd pidfd(open_peer_pidfd(fd, cred.pid));
  if (pidfd.get() < 0) {
    log("could not open a pidfd for peer pid {}: {}", cred.pid, error_text(errno));
    return false;
  }
  const std::string exe_link = fmt::format("/proc/{}/exe", cred.pid);
  std::vector<char> target(4096);
  const ssize_t n = ::readlink(exe_link.c_str(), target.data(), target.size());
  if (n < 0) {
    log("could not read the executable of peer pid {}: {}", cred.pid, error_text(errno));
    return false;
  }
  // Compare the path first: stat on a peer's executable could reach into a file system that the peer
  // controls; the agent's own path is on a trusted one.
  struct stat running {
  }, agent{};
  if (std::string_view(target.data(), static_cast<size_t>(n)) != policy.agent_executable.native() ||
      ::stat(exe_link.c_str(), &running) != 0 || ::stat(policy.agent_executable.c_str(), &agent) != 0 ||
      running.st_dev != agent.st_dev || running.st_ino != agent.st_ino) {
    log("peer pid {} does not run the agent executable", cred.pid);
    return false;
  }
  if (auto trusted = agent_file_trusted(agent, policy.agent_owner); !trusted) {
    log("agent executable {} {}", policy.agent_executable.string(), trusted.error());
    return false;
  }
  // Had the process ended meanwhile, its pid could have been handed to another process before /proc was read.
  if (!still_running(pidfd.get())) {
    log("peer pid {} ended during the check", cred.pid);
    return false;
  }
  return true;
}

pid_t peer_pid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || cred.pid <= 0) return -1;
  return cred.pid;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred)
    return std::nullopt;
  return cred.uid;
}

#endif

}  // namespace orvanta::helperd
