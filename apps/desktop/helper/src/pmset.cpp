#include "pmset.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace orvanta::helperd {

namespace {

using namespace std::chrono_literals;

// The daemon blocks its stop signals in every thread; pmset must start with none blocked.
std::expected<pid_t, std::string> spawn(std::vector<char*>& argv) {
  posix_spawnattr_t attr;
  if (int err = posix_spawnattr_init(&attr); err != 0)
    return std::unexpected(std::system_category().message(err));
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  const int err = posix_spawn(&pid, argv[0], nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return std::unexpected(std::system_category().message(err));
  return pid;
}

// The child's wait status once it has exited; nothing if it is still running at `deadline`; or why waiting
// failed.
std::expected<std::optional<int>, std::string> wait_until(pid_t pid,
                                                          std::chrono::steady_clock::time_point deadline) {
  // pmset usually ends within milliseconds: look often at first, then less often.
  auto pause = 1ms;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return std::unexpected(std::system_category().message(errno));
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, 16ms);
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string args_text(const PmsetArgs& args) {
  return fmt::format("{}", fmt::join(args, " "));
}

std::string status_text(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int sig = WTERMSIG(wait_status);
#if defined(__APPLE__)
    std::string name = sig > 0 && sig < NSIG ? sys_signame[sig] : "?";
    for (auto& c : name) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
#else
    const char* abbrev = sigabbrev_np(sig);
    std::string name = abbrev ? abbrev : "?";
#endif
    return fmt::format("signal: {} (SIG{})", sig, name);
  }
  return fmt::format("wait status: {}", wait_status);
}

bool exited_zero(int wait_status) {
  return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0;
}

std::expected<int, PmsetFailure> run_pmset(const Pmset& pmset, const PmsetArgs& args) {
  std::vector<std::string> owned{pmset.path.string()};
  for (auto arg : args) owned.emplace_back(arg);
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Every descriptor the daemon opens is close-on-exec, so pmset inherits only the standard streams.
  const auto limit = std::chrono::ceil<std::chrono::milliseconds>(pmset.timeout);
  const auto deadline = limit.count() > 0 ? std::chrono::steady_clock::now() + limit
                                          : std::chrono::steady_clock::time_point::max();
  const auto pid = spawn(argv);
  if (!pid) return std::unexpected(PmsetFailure{.started = false, .text = pid.error()});
  const auto waited = wait_until(*pid, deadline);
  if (!waited) {
    // The child is no longer ours to wait for, nor to kill: its pid may belong to another process by now.
    return std::unexpected(PmsetFailure{
        .started = true,
        .text = fmt::format("pmset {} could not be waited for: {}", args_text(args), waited.error())});
  }
  if (*waited) return **waited;
  kill_and_reap(*pid);
  return std::unexpected(
      PmsetFailure{.started = true,
                   .text = fmt::format("pmset {} timed out after {} ms", args_text(args), limit.count())});
}

bool restore_sleep(const Pmset& pmset, const Logger& log) {
  const auto run = run_pmset(pmset, kRestoreSleep);
  if (!run) {
    if (run.error().started) {
      log.line(run.error().text);
    } else {
      log("failed to run pmset: {}", run.error().text);
    }
    return false;
  }
  if (!exited_zero(*run)) {
    log("pmset {} exited {}", args_text(kRestoreSleep), status_text(*run));
    return false;
  }
  log("restored sleep (pmset {})", args_text(kRestoreSleep));
  return true;
}

}  // namespace orvanta::helperd
