#pragma once
// The reliability driver as a child process that a test kills with SIGKILL: its own process group (so the
// test can wait until every tool it started has finished), standard output and error appended to a log file,
// an explicit environment.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta::testing {

// The long runs (ORVANTA_LONG_RELIABILITY=1) and the seed (ORVANTA_RELIABILITY_SEED, else random).
inline bool long_reliability_run() {
  const char* v = std::getenv("ORVANTA_LONG_RELIABILITY");
  return v && std::string(v) == "1";
}

inline uint64_t reliability_seed() {
  if (const char* v = std::getenv("ORVANTA_RELIABILITY_SEED"); v && *v) return std::strtoull(v, nullptr, 10);
  return (static_cast<uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
}

// This process's environment for a driver: every variable of the agent's own (ORVANTA_, VITE_), proxies and
// the session bus left out, so the driver reaches only what the test gives it; then extra (NAME=VALUE), which
// also replaces any inherited variable of the same name.
inline std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  auto dropped = [&](const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.starts_with("ORVANTA_") || name.starts_with("VITE_") ||
        lower.find("proxy") != std::string::npos || name == "DBUS_SESSION_BUS_ADDRESS")
      return true;
    for (const auto& e : extra)
      if (name_of(e) == name) return true;
    return false;
  };
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e)
    if (!dropped(name_of(*e))) out.emplace_back(*e);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Makes this process the parent of orphaned descendants while it lives, so that the tools a killed driver
// leaves behind can be waited for instead of lingering as zombies until init reaps them.
class ChildSubreaper {
 public:
  ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
  ~ChildSubreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
  ChildSubreaper(const ChildSubreaper&) = delete;
  ChildSubreaper& operator=(const ChildSubreaper&) = delete;
};

class DriverProcess {
 public:
  static std::expected<DriverProcess, std::string> start(const std::vector<std::string>& args,
                                                         const std::vector<std::string>& env,
                                                         const std::filesystem::path& log) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0].c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
    return DriverProcess(pid);
  }

  DriverProcess(DriverProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)), status_(o.status_) {}
  DriverProcess& operator=(DriverProcess&&) = delete;
  ~DriverProcess() {
    if (pid_ > 0 && !status_) (void)kill_and_reap();
    if (pid_ > 0) (void)wait_group_empty(std::chrono::seconds(5));
  }

  pid_t pid() const { return pid_; }

  // The wait status once the driver has exited (by itself), without blocking.
  std::optional<int> exited() {
    if (status_) return status_;
    int ws = 0;
    if (::waitpid(pid_, &ws, WNOHANG) == pid_) status_ = ws;
    return status_;
  }

  // Waits (bounded) for an exit on its own; the wait status, or none on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return status_;
  }

  // SIGKILL, then reap. The wait status (which says whether the kill or an earlier exit ended it).
  int kill_and_reap() {
    if (status_) return *status_;
    ::kill(pid_, SIGKILL);
    int ws = 0;
    while (::waitpid(pid_, &ws, 0) < 0 && errno == EINTR) {
    }
    status_ = ws;
    return ws;
  }

  // True once no process of the driver's group is left: the tools it started have finished on their own.
  // Under a ChildSubreaper they are reaped here; elsewhere zombies wait for init. On time-out the stragglers
  // are killed and false is returned.
  bool wait_group_empty(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
      }
      if (::kill(-pid_, 0) != 0) break;
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid_, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        while (::waitpid(-pid_, nullptr, WNOHANG) > 0) {
        }
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
  }

 private:
  explicit DriverProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<int> status_;
};

inline bool killed_by_sigkill(int wait_status) {
  return WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL;
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

}  // namespace orvanta::testing
