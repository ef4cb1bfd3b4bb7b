// The helper daemon under hostile load while the agent's own client holds and renews a lease: a refused
// peer opening connections by the thousand, and an authorized one holding connections without a word.
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iostream>

#include "daemon_fixture.h"
#include "sanitizers.h"

extern char** environ;

namespace orvanta::helper {
namespace {

using namespace daemon_testing;
using orvanta::testing::LogCapture;

#if defined(ORVANTA_WITH_DAEMON) && defined(ORVANTA_HELPER_FLOOD_BIN)

int thread_count() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

void raise_file_limit(rlim_t wanted) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur >= wanted) return;
  ASSERT_GE(files.rlim_max, wanted) << "the hard limit on open files is too low for this test";
  files.rlim_cur = wanted;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
}

// Connects without sending anything; -1 if the connection could not be made.
int silent_connection(const fs::path& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Peak thread count and resident size of this process (daemon, lease and test together), sampled until
// stopped.
struct Sampler {
  std::atomic<bool> done{false};
  std::atomic<int> peak_threads{0};
  std::atomic<long> peak_rss_kib{0};
  std::thread thread{[this] {
    for (int i = 0; i < 60'000 && !done; ++i) {  // at most two minutes
      peak_threads = std::max(peak_threads.load(), thread_count());
      peak_rss_kib = std::max(peak_rss_kib.load(), rss_kib());
      std::this_thread::sleep_for(2ms);
    }
  }};
  ~Sampler() { stop(); }
  void stop() {
    done = true;
    if (thread.joinable()) thread.join();
  }
};

pid_t spawn_flood(const std::string& socket, int connections) {
  const std::string count = std::to_string(connections);
  const char* argv[] = {ORVANTA_HELPER_FLOOD_BIN, socket.c_str(), count.c_str(), nullptr};
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  return pid;
}

// The flood's exit status, or -1 if it had not finished within the limit (it is killed then).
int wait_for_flood(pid_t pid, std::chrono::milliseconds limit) {
  int status = 0;
  if (eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit))
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return -1;
}

TEST_F(DaemonTest, ARenewedLeaseOutlastsAFloodOfRefusedPeersAndSilentConnections) {
  constexpr int kRefused = 10'000, kSilent = 1'000;
  // Renewals every 200 ms against a 600 ms lease: two late renewals in a row would lapse it.
  config.lease_timeout = 600ms;
  config.first_frame_timeout = 2s;
  const LeaseTiming timing{.renew_interval = 200ms, .stop_poll = 20ms};
  raise_file_limit(kSilent + 1'024);
  start();
  LogCapture logs;
  auto lease = imp::start_lease(paths, timing);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  std::this_thread::sleep_for(100ms);
  const int threads_before = thread_count();
  const long rss_before = rss_kib();
  Sampler sampler;

  const auto started = Clock::now();
  const pid_t flood = spawn_flood(config.socket_path.string(), kRefused);
  std::vector<int> silent;
  for (int i = 0; i < kSilent; ++i) {
    if (const int fd = silent_connection(config.socket_path); fd >= 0) silent.push_back(fd);
  }
  const int flood_status = wait_for_flood(flood, 120s);
  const auto flood_ms = since(started);
  // The silent connections the daemon took in are ended by the first-frame time-out; the others at once.
  const auto admitted = config.max_connections - 1;  // the lease holds one slot
  const bool timed_out =
      eventually([&] { return daemon_logged("read error: no request within 2000 ms") >= admitted; }, 10s);
  const auto all_ms = since(started);
  for (int fd : silent) ::close(fd);
  std::this_thread::sleep_for(3 * timing.renew_interval);  // renewals go on after the load
  sampler.stop();

  std::cout << "[ figures  ] " << kRefused << " refused connections in " << flood_ms.count() << " ms; "
            << silent.size() << " silent connections, " << daemon_logged("connections already open")
            << " dropped at the cap, " << daemon_logged("no request within") << " timed out; load over in "
            << all_ms.count() << " ms; threads " << threads_before << " before, peak " << sampler.peak_threads
            << "; RSS " << rss_before << " KiB before, peak " << sampler.peak_rss_kib << " KiB, after "
            << rss_kib() << " KiB\n";
  RecordProperty("flood_ms", static_cast<int>(flood_ms.count()));
  RecordProperty("peak_threads", sampler.peak_threads.load());
  RecordProperty("peak_rss_growth_kib", static_cast<int>(sampler.peak_rss_kib - rss_before));

  EXPECT_EQ(flood_status, 0) << "not every refused connection got exactly the refusal";
  EXPECT_EQ(daemon_logged("REJECTED — peer auth failed"), static_cast<size_t>(kRefused));
  ASSERT_EQ(silent.size(), static_cast<size_t>(kSilent));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(daemon_logged("connections already open"), static_cast<size_t>(kSilent - admitted));
  // Bounded: a thread per admitted connection at most, never one per refused or dropped peer.
  EXPECT_LE(sampler.peak_threads, threads_before + static_cast<int>(admitted) + 2);
  if (orvanta::testing::kMemoryFiguresMeaningful) {
    EXPECT_LT(sampler.peak_rss_kib - rss_before, 16 * 1024);
  }

  // No renewal was missed: the lease never lapsed, the client never saw a failed ping.
  EXPECT_EQ(daemon_logged("watchdog restoring sleep"), 0u);
  EXPECT_EQ(std::ranges::count_if(logs.all(), [](const std::string& l) { return l.contains("ping failed"); }),
            0);
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable}));

  // And the daemon still serves its agent: the lease ends cleanly, a new one starts.
  drop_and_wait_for_restore([&] { LeaseHandle dropped = std::move(*lease); });
  auto again = imp::start_lease(paths, timing);
  EXPECT_TRUE(again.has_value()) << (again ? "" : again.error());
}

#endif

}  // namespace
}  // namespace orvanta::helper
