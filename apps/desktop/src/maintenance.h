#pragma once
// Start-up and tray entry points of the maintenance services.
#include "app.h"

namespace orvanta {
namespace cli_install {
void auto_update_shim_on_launch(const AppHandle& app);
}
namespace diagnostics {
void export_diagnostics_from_tray(const AppHandle& app);
}
}  // namespace orvanta
