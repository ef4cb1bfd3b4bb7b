#include <cstdio>
#include <utility>

#include "agent.h"
#include "commands/journal.h"
#include "platform/make.h"
#include "sys/allocator.h"

// The edge: the shell and the machine services this build was made with.
int main(int, char** argv) {
  orvanta::platform::restart_with_lean_runtime(argv);
  // Before any thread starts: a thread that allocates before the allocator is tuned gets an arena of its own.
  orvanta::platform::tune_allocator();
  orvanta::journal::configure_library();
  auto dirs = orvanta::platform::dirs_from_environment();
  if (!dirs) {
    std::fprintf(stderr, "startup: %s\n", dirs.error().c_str());
    return 1;
  }
  // The shell first: the headless shell blocks its control signals before any thread exists to inherit them.
  auto shell = orvanta::platform::make_shell(*dirs);
  auto services = orvanta::platform::make_services(*dirs);
  return orvanta::run(std::move(shell), std::move(services), *dirs);
}
