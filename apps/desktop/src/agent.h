#pragma once
// The composition root: wires the shell, the machine services and every module into a running agent. No
// module includes this header.
#include <memory>

#include "app/app.h"

namespace orvanta {

// Starts the command bridge, runs start-up and the event loop; returns only when the agent exits.
int run(std::shared_ptr<platform::Shell> shell, std::shared_ptr<platform::MachineServices> services,
        platform::Dirs dirs);

// The start-up sequence, run once on the main thread before events are dispatched. Tests that drive the
// tick themselves leave out the background threads.
void startup(const AppHandle& app, bool start_threads = true);

// The shell's window listener: the settings window hides instead of closing.
bool on_window_close_requested(const AppHandle& app, const std::string& label);

}  // namespace orvanta
