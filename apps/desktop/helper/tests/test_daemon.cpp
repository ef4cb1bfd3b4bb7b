// The daemon's run() as a process of its own, for tests that signal it or watch it exit. It serves the
// test's socket directory with the test's fake pmset, allows the test's own uid and executable, and logs to
// standard error as the shipped daemon does.
//
//   orvanta_helper_testd SOCKET_DIR PMSET AGENT_EXECUTABLE
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "config.h"
#include "daemon.h"

int main(int argc, char** argv) {
  using namespace orvanta::helperd;
  using namespace std::chrono_literals;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOCKET_DIR PMSET AGENT_EXECUTABLE\n", argv[0]);
    return 2;
  }
  Config config = default_config();
  config.socket_dir = argv[1];
  config.socket_path = config.socket_dir / "sock";
  config.socket_dir_owner = ::geteuid();
  config.pmset = argv[2];
  config.peer.allowed_uids = {::getuid()};
  config.peer.allowed_group.clear();
  config.peer.agent_executable = argv[3];
  struct stat agent {};
  if (::stat(argv[3], &agent) == 0) config.peer.agent_owner = agent.st_uid;
  config.watchdog_period = 20ms;
  return run(config);
}
