// The daemon as the program launchd runs, in a process of its own: stopping it with a signal must not leave
// disable-sleep on until its next start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "harness.h"
#include "pmset.h"

extern char** environ;

namespace orvanta::helperd {
namespace {

using namespace testing;

const std::string kRestore = "-a disablesleep 0";
const std::string kEnable = "-a disablesleep 1";

// orvanta_helper_testd on a harness's directory and fake pmset, its standard error kept in a file.
class DaemonProcess {
 public:
  explicit DaemonProcess(const Harness& h) : log_(h.dir / "daemon.log") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    const std::string dir = h.config.socket_dir.string(), pmset = h.config.pmset.string(),
                      agent = h.config.peer.agent_executable.string();
    const char* argv[] = {ORVANTA_HELPER_TESTD_BIN, dir.c_str(), pmset.c_str(), agent.c_str(), nullptr};
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~DaemonProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool logged(std::string_view full_line) const {
    std::stringstream text;
    text << std::ifstream(log_).rdbuf();
    return text.str().find(full_line) != std::string::npos;
  }
  // The wait status once it has exited; nothing while it is still running after `limit`.
  std::optional<int> exit_status(std::chrono::milliseconds limit) {
    int status = 0;
    if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit)) return std::nullopt;
    pid_ = -1;
    return status;
  }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
};

TEST(DaemonProcessTest, AStopSignalRestoresSleepAndEndsTheDaemonCleanly) {
  const struct {
    std::string name;
    int signal;
    bool lease;
    int failing_restores;  // restores that fail once the lease is enabled
    std::vector<std::string> pmset_calls;
  } cases[] = {
      {"SIGTERM", SIGTERM, true, 0, {kRestore, kEnable, kRestore}},
      {"SIGINT", SIGINT, true, 0, {kRestore, kEnable, kRestore}},
      {"SIGTERM", SIGTERM, false, 0, {kRestore}},
      // The restore as the lease's connection closes fails; the one before exit succeeds.
      {"SIGTERM", SIGTERM, true, 1, {kRestore, kEnable, kRestore, kRestore}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}, lease {}, failing restores {}", c.name, c.lease, c.failing_restores));
    Harness h;
    const auto counter = h.dir / "failures";
    h.fake_pmset({.on_enable = "exit 0", .on_restore = fail_while_counted(counter)});
    DaemonProcess daemon(h);
    ASSERT_GT(daemon.pid(), 0);
    ASSERT_TRUE(
        eventually([&] { return daemon.logged(line("listening at " + h.config.socket_path.string())); }));
    Client owner(h.config.socket_path);
    if (c.lease) {
      ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);
    }
    set_count(counter, c.failing_restores);

    ASSERT_EQ(kill(daemon.pid(), c.signal), 0);
    const auto status = daemon.exit_status(5s);
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << status_text(*status);
    EXPECT_TRUE(daemon.logged(line("stopping on " + c.name)));
    EXPECT_EQ(h.pmset_calls(), c.pmset_calls);
    EXPECT_EQ(owner.rest_until_closed(), "");
  }
}

}  // namespace
}  // namespace orvanta::helperd
