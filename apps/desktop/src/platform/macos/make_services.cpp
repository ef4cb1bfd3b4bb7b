/*
 * Copies the home directory and executable path into an otherwise default macOS config and builds
 * the services from it.
 */
#include "platform/macos/services.h"
#include "platform/make.h"

namespace orvanta::platform {

std::shared_ptr<MachineServices> make_services(const Dirs& dirs) {
  macos::Config config;
  config.home = dirs.home;
  config.executable = dirs.executable;
  return std::make_shared<macos::Services>(std::move(config));
}

}  // namespace orvanta::platform
