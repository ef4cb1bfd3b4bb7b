#pragma once
// Remote commands and the delayed (pending) action.
#include "app.h"
#include "backend.h"
#include "pairing.h"
#include "wake.h"

namespace orvanta::commands {

// The command loop's thread body: polls, checks, runs and reports remote commands for the life of the
// process.
void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake);

// The tray's "Cancel Pending Action".
void cancel_pending_via_tray(const AppHandle& app);

}  // namespace orvanta::commands
