#include "commands.h"

#include "log.h"

namespace orvanta::commands {

void cancel_pending_via_tray(const AppHandle&) {
  log_line("commands: cancel not available yet");
}

}  // namespace orvanta::commands
