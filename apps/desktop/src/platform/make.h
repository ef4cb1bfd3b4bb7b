#pragma once
// The edge: main makes the shell and the machine services the build chose and hands them to the app.
#include <memory>

#include "platform/dirs.h"
#include "platform/services.h"
#include "platform/shell.h"

namespace orvanta::platform {

std::shared_ptr<Shell> make_shell(const Dirs& dirs);
std::shared_ptr<MachineServices> make_services(const Dirs& dirs);

// glibc raises its mmap threshold after the first large buffer is freed, and from then on megabyte-sized
// response buffers are carved from per-thread arenas that keep the memory. A fixed threshold hands every
// such buffer back to the system when it is freed, so an agent that runs for weeks stays small.
void keep_large_buffers_returnable();

}  // namespace orvanta::platform
