#pragma once
// The name-sync worker: asks the backend every two minutes how the device is named and follows a
// display-name change made on the dashboard into pairing.json and the CLI configuration.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/app.h"
#include "cloud/backend.h"
#include "cloud/records.h"

namespace orvanta::name_sync {

inline constexpr std::chrono::seconds kFirstWait{5};
inline constexpr std::chrono::seconds kInterval{120};

struct Timing {
  std::chrono::milliseconds first_wait = kFirstWait;
  std::chrono::milliseconds interval = kInterval;
  std::chrono::milliseconds backoff_unit = std::chrono::seconds(1);
  std::chrono::milliseconds backoff_cap = std::chrono::seconds(30);
};

// The backend's view of this device.
struct DeviceSelf {
  std::string id;
  std::string name;
  std::optional<std::string> display_name;
  bool operator==(const DeviceSelf&) const = default;
};

// POST device_self (10 s): the device, none for a JSON null, or the error text.
std::expected<std::optional<DeviceSelf>, std::string> device_self(const backend::SupabaseConfig& config,
                                                                  const std::string& device_token);

struct Worker {
  backend::SupabaseConfig config;
  pairing::PairingRecord record;
  uint32_t failures = 0;  // saturating
};

// One poll after the wait: request, compare, apply a rename. Returns the next base wait (before jitter).
std::chrono::milliseconds step(const AppHandle& app, Worker& worker, const Timing& timing = {});

// The worker body: waits, polls, until shutting_down.
void run(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
         Timing timing = {});

// Starts run on a new detached thread.
void spawn(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           Timing timing = {});

}  // namespace orvanta::name_sync
