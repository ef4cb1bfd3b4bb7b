#pragma once
// A keep-awake session on Linux: a logind inhibitor held as a descriptor (with the lid switch when the lid
// may close) and, where the session offers it, the screen saver inhibited for the display. Closing the
// descriptor is the release; a killed agent releases by dying.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/bus.h"
#include "platform/services.h"

namespace orvanta::platform::linux {

// A sleep action that follows the end of a lid-closed session this closely needs no suspend of its own.
inline constexpr std::chrono::seconds kRecentSuspend{5};

// What happens to the machine when a lid-closed session ends: with the lid shut and no dock, it sleeps, so it
// never stays awake in a bag. A replaced session leaves the choice to its successor: another lid-closed
// session keeps the machine awake, anything else lets it sleep.
class LidPolicy {
 public:
  explicit LidPolicy(std::shared_ptr<bus::Buses> buses) : buses_(std::move(buses)) {}
  void session_ended(HoldEnd how);
  // After each attempt to start a session: whether it now holds the lid switch.
  void next_session(bool holds_lid);
  bool suspended_recently();

 private:
  void suspend_if_lid_shut();
  std::shared_ptr<bus::Buses> buses_;
  std::mutex mutex_;
  bool deferred_ = false;
  std::optional<std::chrono::steady_clock::time_point> suspended_at_;
};

// The inhibitor's reason, naming how long the session lasts: "Keep-awake session, 1h 30m".
std::string inhibit_reason(uint64_t secs, bool lid_closed);

// Takes the inhibitors; errors are the outcome texts of "keep_awake_start".
std::expected<std::unique_ptr<KeepAwakeHold>, std::string> hold_awake(bus::Buses& buses,
                                                                      std::shared_ptr<LidPolicy> lid,
                                                                      uint64_t secs, bool lid_closed);

}  // namespace orvanta::platform::linux
