/*
 * Builds the headless shell from the given runtime directory and executable path, leaving the
 * opener and signal handling at their defaults.
 */
#include "platform/headless/shell.h"
#include "platform/make.h"

namespace orvanta::platform {

std::shared_ptr<Shell> make_shell(const Dirs& dirs) {
  HeadlessConfig config;
  config.runtime_dir = dirs.runtime_dir;
  config.executable = dirs.executable;
  return std::make_shared<HeadlessShell>(std::move(config));
}

}  // namespace orvanta::platform
