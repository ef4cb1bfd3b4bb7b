/*
 * Creates the Linux implementation of the machine services, configured from the environment and
 * given directories.
 */
#include "platform/linux/services.h"
#include "platform/make.h"

namespace orvanta::platform {

std::shared_ptr<MachineServices> make_services(const Dirs& dirs) {
  return std::make_shared<linux::Services>(linux::config_from_environment(dirs.executable, dirs.home));
}

}  // namespace orvanta::platform
