#include "maintenance.h"

#include "log.h"

namespace orvanta {

void cli_install::auto_update_shim_on_launch(const AppHandle&) {}
void diagnostics::export_diagnostics_from_tray(const AppHandle&) {
  log_line("diagnostics: not available yet");
}

}  // namespace orvanta
