#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "commands/keep_awake.h"
#include "daemon_fixture.h"
#include "fixture.h"
#include "platform/macos/helper_client.h"
#include "settings/settings.h"

namespace orvanta::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogCapture;
using testing::TempDir;
using namespace daemon_testing;

// A listening Unix socket in a temporary directory that never accepts: connecting works, no reply comes.
struct SilentListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  explicit SilentListener(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~SilentListener() { ::close(fd); }
};

// A stand-in daemon for one connection: records each frame with its arrival time and answers with the
// scripted reply (no reply: it closes the connection instead).
class RecordingDaemon {
 public:
  using Reply = std::function<std::optional<std::string>(const std::string& frame)>;
  struct Frame {
    std::string text;
    Clock::time_point at;
  };

  RecordingDaemon(const fs::path& path, Reply reply) : listener_(path), reply_(std::move(reply)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingDaemon() {
    stop_ = true;
    thread_.join();
  }
  std::vector<Frame> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  bool closed() const { return closed_; }

 private:
  bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 10) > 0) return true;
    return false;
  }
  void serve() {
    if (!wait_readable(listener_.fd)) return;
    const int conn = ::accept(listener_.fd, nullptr, nullptr);
    std::string pending;
    char chunk[512];
    while (conn >= 0 && wait_readable(conn)) {
      const ssize_t n = ::read(conn, chunk, sizeof chunk);
      if (n <= 0) break;
      pending.append(chunk, static_cast<size_t>(n));
      if (!answer(conn, pending)) break;
    }
    closed_ = true;
    if (conn >= 0) ::close(conn);
  }
  // Handles the complete frames collected so far; false once the connection should end.
  bool answer(int conn, std::string& pending) {
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      std::string frame = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      {
        std::lock_guard lock(mutex_);
        frames_.push_back({frame, Clock::now()});
      }
      const auto reply = reply_(frame);
      if (!reply) return false;
      const std::string line = *reply + "\n";
      if (::send(conn, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
        return false;
    }
    return true;
  }

  SilentListener listener_;
  Reply reply_;
  mutable std::mutex mutex_;
  std::vector<Frame> frames_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

RecordingDaemon::Reply always(std::string reply) {
  return [reply](const std::string&) { return std::optional(reply); };
}

struct ClientTest : ::testing::Test {
  TempDir dir;
  platform::macos::Paths paths = [this] {
    platform::macos::Paths p;
    p.helper_socket = (dir.path / "sock").string();
    p.pmset = (dir.path / "pmset").string();
    return p;
  }();
  std::string socket() const { return paths.helper_socket; }
};

// ---- disable-sleep query ----

TEST(DisablesleepParse, Cases) {
  const struct {
    const char* output;
    bool active;
  } cases[] = {
      {"System-wide power settings:\n SleepDisabled\t\t1\nCurrently in use:\n standby 1\n", true},
      {" SleepDisabled 0\n", false},
      {"SleepDisabled1", true},
      {"\t SleepDisabled   1  \r\n", true},
      {"SleepDisabled\r\n", false},
      {"SleepDisabled 0\nSleepDisabled 1\n", false},  // the first such line decides
      {"sleepdisabled 1\n", false},
      {"Currently in use:\n standby 1\n hibernatemode 3\n", false},
      {"", false},
      {"SleepDisabled \xff\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_disablesleep(c.output), c.active) << c.output;
}

TEST_F(ClientTest, DisablesleepActiveRunsPmsetWithDashG) {
  const struct {
    const char* script;
    std::optional<bool> active;
  } cases[] = {
      // Prints the setting only for exactly "-g"; the exit status is not examined.
      {"[ \"$*\" = -g ] && printf 'System-wide power settings:\\n SleepDisabled\\t\\t1\\n'\nexit 3\n", true},
      {"printf ' SleepDisabled 0\\n'\n", false},
      {nullptr, std::nullopt},  // pmset missing
  };
  for (const auto& c : cases) {
    fs::remove(paths.pmset);
    if (c.script) write_exec(paths.pmset, std::string("#!/bin/sh\n") + c.script);
    EXPECT_EQ(imp::disablesleep_active(paths), c.active) << (c.script ? c.script : "missing");
  }
}

// ---- service registration ----

TEST(HelperStatusJson, MembersInOrder) {
  EXPECT_EQ(settings::to_json(HelperStatus{.state = "installed"}).dump(),
            R"({"state":"installed","label":"com.orvanta.helper","detail":null})");
  const std::pair<long, const char*> states[] = {
      {0, "not_installed"}, {1, "installed"}, {2, "requires_approval"},
      {3, "not_found"},     {4, "error"},     {-1, "error"}};
  for (auto [code, name] : states) EXPECT_EQ(state_for_status(code), name) << code;
}

TEST_F(ClientTest, WithoutTheServiceClassEveryOperationIsUnavailable) {
  LogCapture logs;
  platform::macos::Paths libc_runtime = paths;
  libc_runtime.objc_runtime = "libc.so.6";  // loads, but is no Objective-C runtime
  for (const auto& p : {paths, libc_runtime}) {
    EXPECT_EQ(
        settings::to_json(imp::status(p)).dump(),
        R"({"state":"error","label":"com.orvanta.helper","detail":"SMAppService unavailable (requires macOS 13+)."})");
    EXPECT_EQ(imp::install(p), std::unexpected("SMAppService unavailable (requires macOS 13+)."));
    EXPECT_EQ(imp::uninstall(p), std::unexpected("SMAppService unavailable."));
  }
  EXPECT_TRUE(logs.all().empty());
}

// ---- the exchange ----

TEST_F(ClientTest, UnreachableDaemon) {
  const std::string prefix = "helper not reachable (" + socket() + "): ";
  EXPECT_EQ(imp::start_lease(paths).error(), prefix + files::os_error(ENOENT));
  EXPECT_EQ(imp::disable_now(paths), std::unexpected(prefix + files::os_error(ENOENT)));
  {  // a socket file left behind with nobody listening
    SilentListener gone(socket());
  }
  EXPECT_EQ(imp::start_lease(paths).error(), prefix + files::os_error(ECONNREFUSED));
  EXPECT_EQ(imp::disable_now(paths), std::unexpected(prefix + files::os_error(ECONNREFUSED)));
}

TEST_F(ClientTest, ADaemonThatNeverAnswersTimesOutTheRead) {
  SilentListener silent(socket());
  auto connection = open_connection(paths, 100ms);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const auto t0 = Clock::now();
  EXPECT_EQ(send_frame(*connection, kPingFrame), std::unexpected("helper read: " + files::os_error(EAGAIN)));
  EXPECT_GE(since(t0), 90ms);
  EXPECT_LT(since(t0), 2s);
}

TEST_F(ClientTest, RepliesAreTestedForOkTrueAndRejectionsTrimmed) {
  const struct {
    const char* reply;
    std::optional<std::string> error;
  } cases[] = {
      {R"({"ok":true})", std::nullopt},
      {R"(  {"error":"x","ok":true} )", std::nullopt},
      {R"(  {"ok":false,"error":"no active session"}	)",
       R"(helper rejected request: {"ok":false,"error":"no active session"})"},
      {R"({"ok": true})", R"(helper rejected request: {"ok": true})"},
  };
  for (const auto& c : cases) {
    fs::remove(socket());
    RecordingDaemon daemon(socket(), always(c.reply));
    auto connection = open_connection(paths);
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const auto sent = send_frame(*connection, kEnableFrame);
    if (c.error) {
      EXPECT_EQ(sent, std::unexpected(*c.error));
    } else {
      EXPECT_TRUE(sent.has_value()) << sent.error();
    }
  }
}

TEST_F(ClientTest, ADaemonThatClosesGivesAnEmptyRejectionThenAWriteErrorNotSigpipe) {
  RecordingDaemon daemon(socket(), [](const std::string&) { return std::nullopt; });
  auto connection = open_connection(paths);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_EQ(send_frame(*connection, kDisableFrame), std::unexpected("helper rejected request: "));
  ASSERT_TRUE(eventually([&] { return daemon.closed(); }));
  EXPECT_EQ(send_frame(*connection, kDisableFrame),
            std::unexpected("helper write: " + files::os_error(EPIPE)));
}

TEST_F(ClientTest, ARefusalWaitingBehindAFailedWriteIsTheAnswer) {
  // The daemon refuses an unauthorized agent before reading anything and closes at once.
  SilentListener listener(socket());
  auto connection = open_connection(paths);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  const std::string refusal = R"({"ok":false,"error":"unauthorized"})";
  const int peer = ::accept(listener.fd, nullptr, nullptr);
  ASSERT_EQ(::write(peer, (refusal + "\n").data(), refusal.size() + 1),
            static_cast<ssize_t>(refusal.size() + 1));
  ::close(peer);
  EXPECT_EQ(send_frame(*connection, kEnableFrame), std::unexpected("helper rejected request: " + refusal));
}

// ---- the lease on the wire ----

TEST_F(ClientTest, LeaseSendsEnablePingsThenOneDisableAndCloses) {
  RecordingDaemon daemon(socket(), always(R"({"ok":true})"));
  auto lease = imp::start_lease(paths, LeaseTiming{.renew_interval = 40ms, .stop_poll = 10ms});
  ASSERT_TRUE(lease.has_value()) << lease.error();
  ASSERT_TRUE(eventually([&] { return daemon.frames().size() >= 4; }));

  const auto dropped_at = Clock::now();
  { LeaseHandle dropped = std::move(*lease); }
  ASSERT_TRUE(eventually([&] { return daemon.closed(); }));

  const auto frames = daemon.frames();
  ASSERT_GE(frames.size(), 5u);
  EXPECT_EQ(frames.front().text, kEnableFrame);
  for (size_t i = 1; i + 1 < frames.size(); ++i) EXPECT_EQ(frames[i].text, kPingFrame) << i;
  EXPECT_EQ(frames.back().text, kDisableFrame);
  EXPECT_LE(frames.back().at - dropped_at, 10ms + 50ms);
  // Pings follow the renewal interval, not a busy loop.
  EXPECT_GE(frames[3].at - frames[1].at, 2 * 40ms);
}

TEST_F(ClientTest, DisableFollowsADropWithinOnePoll) {
  RecordingDaemon daemon(socket(), always(R"({"ok":true})"));
  auto lease = imp::start_lease(paths);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  std::this_thread::sleep_for(
      5ms);  // the renewal thread is now inside its first poll: nearly the slowest case
  const auto dropped_at = Clock::now();
  { LeaseHandle dropped = std::move(*lease); }
  ASSERT_TRUE(eventually([&] { return daemon.closed(); }));
  const auto frames = daemon.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].text, kDisableFrame);
  const auto latency = std::chrono::duration_cast<std::chrono::milliseconds>(frames[1].at - dropped_at);
  RecordProperty("disable_latency_ms", static_cast<int>(latency.count()));
  EXPECT_LE(latency, kStopPoll + 50ms);
}

TEST_F(ClientTest, ARejectedPingEndsRenewalWithoutDisable) {
  LogCapture logs;
  constexpr auto kNoSession = R"({"ok":false,"error":"no active session"})";
  RecordingDaemon daemon(socket(), [&](const std::string& frame) {
    return std::optional<std::string>(frame == kEnableFrame ? R"({"ok":true})" : kNoSession);
  });
  auto lease = imp::start_lease(paths, LeaseTiming{.renew_interval = 20ms, .stop_poll = 10ms});
  ASSERT_TRUE(lease.has_value()) << lease.error();
  ASSERT_TRUE(eventually([&] { return daemon.closed(); }));
  const auto frames = daemon.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].text, kPingFrame);
  EXPECT_TRUE(logs.contains(
      std::string("helper: lease ping failed, ending renewal: helper rejected request: ") + kNoSession));
}

#ifdef ORVANTA_WITH_DAEMON

// ---- against the real daemon ----

TEST_F(DaemonTest, EnablePingDisableThroughTheClient) {
  start();
  auto connection = open_connection(paths);
  ASSERT_TRUE(connection.has_value()) << connection.error();
  EXPECT_TRUE(send_frame(*connection, kEnableFrame).has_value());
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable}));
  EXPECT_TRUE(send_frame(*connection, kPingFrame).has_value());
  EXPECT_TRUE(send_frame(*connection, kDisableFrame).has_value());
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
  EXPECT_EQ(send_frame(*connection, kPingFrame),
            std::unexpected(R"(helper rejected request: {"ok":false,"error":"no active session"})"));
}

TEST_F(DaemonTest, RenewalKeepsTheLeasePastTheDaemonsTimeoutAndADropRestoresSleepOnce) {
  config.lease_timeout = 100ms;
  start();
  auto lease = imp::start_lease(paths, LeaseTiming{.renew_interval = 20ms, .stop_poll = 5ms});
  ASSERT_TRUE(lease.has_value()) << lease.error();
  std::this_thread::sleep_for(4 * config.lease_timeout);  // lapses unless the pings arrive
  EXPECT_EQ(daemon_logged("lease lapsed"), 0u);
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable}));

  const auto latency = drop_and_wait_for_restore([&] { LeaseHandle dropped = std::move(*lease); });
  EXPECT_LE(latency, 5ms + 100ms);
  stop();  // every connection is closed now: a lease still owned would restore sleep a second time
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
  EXPECT_EQ(daemon_logged("closed while owning lease"), 0u);
}

TEST_F(DaemonTest, DroppingALeaseWithDefaultTimingRestoresSleepWithinOnePoll) {
  start();
  auto lease = imp::start_lease(paths);
  ASSERT_TRUE(lease.has_value()) << lease.error();
  std::this_thread::sleep_for(5ms);  // inside the first poll
  const auto latency = drop_and_wait_for_restore([&] { LeaseHandle dropped = std::move(*lease); });
  RecordProperty("restore_latency_ms", static_cast<int>(latency.count()));
  EXPECT_LE(latency, kStopPoll + 100ms);  // at most one poll, then the daemon's pmset run
  stop();
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
}

TEST_F(DaemonTest, ALeaseEndedElsewhereFailsItsNextPing) {
  start();
  LogCapture logs;
  auto lease = imp::start_lease(paths, LeaseTiming{.renew_interval = 20ms, .stop_poll = 10ms});
  ASSERT_TRUE(lease.has_value()) << lease.error();
  EXPECT_TRUE(imp::disable_now(paths).has_value());
  const std::string failed =
      R"(helper: lease ping failed, ending renewal: helper rejected request: {"ok":false,"error":"no active session"})";
  EXPECT_TRUE(eventually([&] { return logs.contains(failed); }));
  lease = std::unexpected("");  // the ended renewal sends nothing more
  stop();
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
}

TEST_F(DaemonTest, AnUnauthorizedAgentSeesTheDaemonsRefusal) {
  config.peer.allowed_uids = {::getuid() + 1};
  start();
  EXPECT_EQ(imp::start_lease(paths).error(),
            R"(helper rejected request: {"ok":false,"error":"unauthorized"})");
  EXPECT_EQ(pmset_calls(), std::vector<std::string>{kRestore});
}

TEST_F(DaemonTest, UninstallStillSwitchesDisableSleepOff) {
  start();
  auto holder = open_connection(paths);
  ASSERT_TRUE(holder.has_value()) << holder.error();
  ASSERT_TRUE(send_frame(*holder, kEnableFrame).has_value());
  EXPECT_EQ(imp::uninstall(paths), std::unexpected("SMAppService unavailable."));
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
}

// Puts a fake caffeinate first on PATH for the test's lifetime.
struct FakeCaffeinate {
  TempDir bin;
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  FakeCaffeinate() {
    write_exec(bin.path / "caffeinate", "#!/bin/sh\nexec sleep 30\n");
    ::setenv("PATH", (bin.path.string() + ":" + old_path).c_str(), 1);
  }
  ~FakeCaffeinate() { ::setenv("PATH", old_path.c_str(), 1); }
};

TEST_F(DaemonTest, LidClosedKeepAwakeHoldsTheLeaseUntilStopped) {
  start();
  FakeCaffeinate caffeinate;
  testing::TestAgent agent{true, [&](testing::ServicesConfig& c, const fs::path&) {
                             c.paths.helper_socket = paths.helper_socket;
                           }};
  auto started = start_keep_awake_for(agent.app, 60, true);
  ASSERT_TRUE(started.has_value()) << started.error();
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable}));
  EXPECT_TRUE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s && s->lid_closed; }));

  const auto latency = drop_and_wait_for_restore([&] { stop_keep_awake(agent.app); });
  RecordProperty("keep_awake_restore_latency_ms", static_cast<int>(latency.count()));
  EXPECT_LE(latency, kStopPoll + 100ms);
  stop();
  EXPECT_EQ(pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
  EXPECT_EQ(daemon_logged("closed while owning lease"), 0u);
}

#endif  // ORVANTA_WITH_DAEMON

}  // namespace
}  // namespace orvanta::helper
