#pragma once
// The edge: main makes the shell and the machine services the build chose and hands them to the app.
#include <memory>

#include "platform/services.h"
#include "platform/shell.h"
#include "sys/dirs.h"

namespace orvanta::platform {

std::shared_ptr<Shell> make_shell(const Dirs& dirs);
std::shared_ptr<MachineServices> make_services(const Dirs& dirs);

}  // namespace orvanta::platform
