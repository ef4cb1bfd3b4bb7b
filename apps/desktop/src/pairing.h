#pragma once
// Pairing with the backend and the local pairing record.
#include <functional>
#include <optional>
#include <string>

#include "app.h"

namespace orvanta::pairing {

using StatusCallback = std::function<void(const AppHandle&, const std::string&)>;

struct PairingRecord {
  std::string device_id;
  std::string device_token;
};

// Starts the background workers from a stored record, or the pairing loop.
void run_or_start(const AppHandle& app, StatusCallback status);

std::optional<PairingRecord> load_record(const AppHandle& app);

// Tells the backend this device goes offline (Quit, unpair); at most a few seconds.
void send_offline_beacon(const AppHandle& app);

}  // namespace orvanta::pairing
