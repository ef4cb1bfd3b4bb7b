#pragma once
// The single delayed action of a remote "lock", "sleep" or "lock_sleep": installed by the command loop,
// fired by it when due, cancelled by a remote "cancel_pending_lock", a newer delayed command or the tray.
#include <cstdint>

#include "commands/commands.h"

namespace orvanta::commands {

// Puts the row's action in place to fire after delay_secs, cancelling (journal and backend) any earlier one.
// Nothing is written back for the row until it fires or is cancelled.
void install_pending(LoopContext& ctx, const CommandRow& row, uint64_t delay_secs);

// Runs the delayed action whose time has come, or refuses it when remote commands were switched off.
void fire_due_pending(LoopContext& ctx);

// A remote "cancel_pending_lock": cancels the named (or the current) pending command locally and on the
// backend, then finishes the row like any other command.
void cancel_route(LoopContext& ctx, const CommandRow& row);

}  // namespace orvanta::commands
