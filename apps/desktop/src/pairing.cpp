#include "pairing.h"

#include "log.h"

namespace orvanta::pairing {

void run_or_start(const AppHandle& app, StatusCallback status) {
  // The backend link arrives with pairing; until then the tray says so instead of pretending to pair.
  status(app, "Pairing unavailable in this build");
  log_line("pairing: backend link not available in this build");
}

std::optional<PairingRecord> load_record(const AppHandle&) {
  return std::nullopt;
}

void send_offline_beacon(const AppHandle&) {}

}  // namespace orvanta::pairing
