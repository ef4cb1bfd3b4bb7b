#pragma once
// Start-up and tray entry points of the maintenance services.
#include "app.h"

namespace orvanta {
namespace diagnostics {
void export_diagnostics_from_tray(const AppHandle& app);
}
}  // namespace orvanta
