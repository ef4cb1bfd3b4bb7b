/*
 * Answers the tray's diagnostics item with a single log line.
 */
#include "maintenance.h"

#include "log.h"

namespace orvanta {

void diagnostics::export_diagnostics_from_tray(const AppHandle&) {
  log_line("diagnostics: not available yet");
}

}  // namespace orvanta
