#pragma once
// The helper daemon in the test process, on a socket in a temporary directory with a recording fake pmset,
// for tests of the agent's client against the real thing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "fixture.h"
#include "platform/macos/helper_client.h"

#if ORVANTA_TEST_HELPER_DAEMON && defined(__linux__)
#define ORVANTA_WITH_DAEMON 1
#include "daemon.h"
#endif

namespace orvanta::helper::daemon_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using orvanta::testing::TempDir;

inline const std::string kRestore = "-a disablesleep 0";
inline const std::string kEnable = "-a disablesleep 1";

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

inline void write_exec(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(files::write_atomic(path, text, 0755).has_value());
}

#ifdef ORVANTA_WITH_DAEMON

namespace helperd = orvanta::helperd;

// Lets the test process pass the daemon's peer check: its own uid and its own executable.
inline helperd::PeerPolicy own_policy() {
  helperd::PeerPolicy policy = helperd::default_peer_policy();
  policy.allowed_uids = {::getuid()};
  policy.allowed_group.clear();
  policy.agent_executable = fs::read_symlink("/proc/self/exe");
  struct stat st {};
  if (::stat(policy.agent_executable.c_str(), &st) == 0) {
    policy.agent_owner = st.st_uid;
    // The test binary stands in for the agent, so it must be protected as the agent is.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) ::chmod(policy.agent_executable.c_str(), st.st_mode & 0755);
  }
  return policy;
}

// The daemon on a socket in a temporary directory with a recording fake pmset; adjust `config` before
// start().
struct DaemonTest : ::testing::Test {
  TempDir dir;
  std::shared_ptr<std::mutex> log_mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> daemon_log = std::make_shared<std::vector<std::string>>();
  helperd::Config config{.socket_dir = dir.path / "run",
                         .socket_path = dir.path / "run" / "sock",
                         .pmset = dir.path / "pmset",
                         .peer = own_policy(),
                         .lease_timeout = 10s,
                         .max_session = 1h,
                         .watchdog_period = 20ms,
                         .max_connections = 64,
                         .first_frame_timeout = 5s,
                         .write_timeout = 5s,
                         .accept_backoff = 10ms,
                         .log = [m = log_mutex, l = daemon_log](std::string_view line) {
                           std::lock_guard lock(*m);
                           l->emplace_back(line);
                         }};
  platform::macos::Paths paths = [this] {
    platform::macos::Paths p;
    p.helper_socket = config.socket_path.string();
    return p;
  }();
  std::unique_ptr<helperd::Daemon> daemon;
  std::thread server;

  DaemonTest() {
    write_exec(config.pmset,
               "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + (dir.path / "pmset.calls").string() + "'\n");
  }
  ~DaemonTest() override { stop(); }

  void start() {
    auto opened = helperd::Daemon::open(config);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    daemon = std::move(*opened);
    server = std::thread([d = daemon.get()] { d->serve(); });
  }
  void stop() {
    if (!daemon) return;
    daemon->stop();
    server.join();
    daemon.reset();
  }
  std::vector<std::string> pmset_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(files::read_all(dir.path / "pmset.calls").value_or(""));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }
  size_t daemon_logged(std::string_view part) const {
    std::lock_guard lock(*log_mutex);
    return std::ranges::count_if(*daemon_log, [&](const std::string& l) { return l.contains(part); });
  }
  // Drops the lease and waits for the daemon's pmset to switch sleep back on; the time that took.
  std::chrono::milliseconds drop_and_wait_for_restore(const std::function<void()>& drop) {
    const auto restores = std::ranges::count(pmset_calls(), kRestore);
    const auto t0 = Clock::now();
    drop();
    EXPECT_TRUE(eventually([&] { return std::ranges::count(pmset_calls(), kRestore) > restores; }));
    return since(t0);
  }
};

#endif  // ORVANTA_WITH_DAEMON

}  // namespace orvanta::helper::daemon_testing
