/*
 * Floods an in-process daemon from a spawned program while one thread keeps renewing a lease and
 * another samples how many threads the process has. The main thread waits for the flood to exit,
 * raises `done`, joins both helpers and only then compares figures, log and pmset calls. The
 * helpers report through atomics, and `owner` belongs to the renewer from its start until its
 * join.
 */
#include <dirent.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <iostream>

#include "harness.h"

extern char** environ;

namespace orvanta::helperd {
namespace {

using namespace testing;

int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// A refused client opening 2,000 connections at once must neither stop the daemon nor end a lease that
// another client keeps renewing.
TEST(Load, FloodOfRefusedConnectionsLeavesARenewedLeaseAlone) {
  constexpr int kConnections = 2000;
  Harness h;
  // Pings come about every 100 ms, so the lease lapses only if the flood holds renewals up for
  // some 1.5 s.
  h.config.lease_timeout = 1500ms;
  ASSERT_EQ(h.start(), std::nullopt);

  Client owner(h.config.socket_path);
  ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);

  std::atomic<bool> done{false};
  std::atomic<int> peak_threads{0}, failed_pings{0}, pings{0};
  std::atomic<long long> slowest_ping_us{0};
  std::thread sampler([&] {
    for (int i = 0; i < 30'000 && !done; ++i) {  // at most 60 s
      // Load, compare and store are separate steps here; no update is lost because the sampler is
      // the sole writer.
      peak_threads = std::max(peak_threads.load(), thread_count());
      std::this_thread::sleep_for(2ms);
    }
  });
  std::thread renewer([&] {
    for (int i = 0; i < 600 && !done; ++i) {  // at most 60 s
      const auto t = std::chrono::steady_clock::now();
      if (owner.exchange(R"({"op":"ping"})") != kOk) ++failed_pings;
      const auto us =
          std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t);
      slowest_ping_us = std::max(slowest_ping_us.load(), static_cast<long long>(us.count()));
      ++pings;
      std::this_thread::sleep_for(100ms);
    }
  });

  const int threads_before = thread_count();
  const auto started = std::chrono::steady_clock::now();
  const std::string socket = h.config.socket_path.string(), count = std::to_string(kConnections);
  // A separate executable under the same uid, so it is the executable check that refuses it. argv
  // keeps pointers into `socket` and `count`, which must outlive the spawn.
  const char* argv[] = {ORVANTA_HELPER_FLOOD_BIN, socket.c_str(), count.c_str(), nullptr};
  pid_t flood = -1;
  ASSERT_EQ(posix_spawn(&flood, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = -1;
  // With WNOHANG, waitpid gives 0 while the child runs and its pid once, when it is reaped. After
  // a time-out the child is killed and reaped by a blocking wait.
  const bool finished = eventually([&] { return waitpid(flood, &status, WNOHANG) == flood; }, 60s);
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!finished) {
    kill(flood, SIGKILL);
    waitpid(flood, &status, 0);
  }
  std::this_thread::sleep_for(300ms);  // a few more renewals after the flood
  done = true;
  renewer.join();
  sampler.join();

  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::cout << "[ figures  ] " << kConnections << " refused connections in " << ms << " ms; threads "
            << threads_before << " before, peak " << peak_threads << "; " << pings << " pings, slowest "
            << slowest_ping_us / 1000.0 << " ms\n";
  RecordProperty("flood_ms", static_cast<int>(ms));
  RecordProperty("peak_threads", peak_threads.load());

  ASSERT_TRUE(finished);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "not every connection got exactly the refusal";
  EXPECT_EQ(h.logs.count_containing("REJECTED — peer auth failed"), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(failed_pings, 0);
  EXPECT_EQ(h.logs.count_containing("restoring sleep"), 0u);
  // The first call is the restore at start, the second the enable; a lease lost during the flood
  // would add another "0".
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{"-a disablesleep 0", "-a disablesleep 1"}));
  // Refused peers never got a thread of their own.
  EXPECT_LE(peak_threads, threads_before + 2);

  // The newcomer is the same process as the owner and still gets kNotOwner: a lease belongs to a
  // connection, not to a pid.
  EXPECT_EQ(owner.exchange(R"({"op":"ping"})"), kOk);
  Client newcomer(h.config.socket_path);
  EXPECT_EQ(newcomer.exchange(R"({"op":"ping"})"), kNotOwner);
}

}  // namespace
}  // namespace orvanta::helperd
