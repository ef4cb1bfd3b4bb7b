#pragma once
// Remote commands and the delayed (pending) action.
#include "app.h"

namespace orvanta::commands {

// The tray's "Cancel Pending Action".
void cancel_pending_via_tray(const AppHandle& app);

}  // namespace orvanta::commands
