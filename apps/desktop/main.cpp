#include <cstdio>

#include "agent.h"
#include "platform/make.h"

// The edge: the shell and the machine services this build was made with.
int main() {
  auto dirs = orvanta::platform::dirs_from_environment();
  if (!dirs) {
    std::fprintf(stderr, "startup: %s\n", dirs.error().c_str());
    return 1;
  }
  return orvanta::run(orvanta::platform::make_shell(*dirs), orvanta::platform::make_services(*dirs), *dirs);
}
