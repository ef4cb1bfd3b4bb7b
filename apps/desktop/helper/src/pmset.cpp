#include "pmset.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cctype>
#include <system_error>
#include <vector>

extern char** environ;

namespace orvanta::helperd {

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

std::expected<int, std::string> run_pmset(const std::filesystem::path& pmset, const PmsetArgs& args) {
  std::vector<std::string> owned{pmset.string()};
  for (auto arg : args) owned.emplace_back(arg);
  std::vector<char*> argv;
  for (auto& arg : owned) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Every descriptor the daemon opens is close-on-exec, so pmset inherits only the standard streams.
  pid_t pid = -1;
  if (int err = posix_spawn(&pid, owned[0].c_str(), nullptr, nullptr, argv.data(), environ); err != 0) {
    return std::unexpected(std::system_category().message(err));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return std::unexpected(fmt::format("wait: {}", std::system_category().message(errno)));
  }
  return status;
}

void restore_sleep(const std::filesystem::path& pmset, const Logger& log) {
  const auto run = run_pmset(pmset, kRestoreSleep);
  if (!run) {
    log("failed to run pmset: {}", run.error());
  } else if (!exited_zero(*run)) {
    log("pmset {} exited {}", args_text(kRestoreSleep), status_text(*run));
  } else {
    log("restored sleep (pmset {})", args_text(kRestoreSleep));
  }
}

}  // namespace orvanta::helperd
