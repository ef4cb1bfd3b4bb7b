#include "commands.h"

#include "log.h"

namespace orvanta::commands {

void run_command_loop(const AppHandle&, backend::SupabaseConfig, pairing::PairingRecord, wake::Receiver) {
  log_line("commands: remote commands not available yet");
}

void cancel_pending_via_tray(const AppHandle&) {
  log_line("commands: cancel not available yet");
}

}  // namespace orvanta::commands
