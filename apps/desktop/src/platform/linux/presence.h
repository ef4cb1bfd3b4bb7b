#pragma once
// Which of the services the capabilities depend on come and go: the bus tells every change of a name's owner
// (NameOwnerChanged), so logind started after the agent, a notification daemon launched later or a sound
// server restarted is seen at once instead of at the next probe.
#include <functional>
#include <mutex>
#include <span>
#include <vector>

#include "platform/linux/bus.h"

namespace orvanta::platform::linux::presence {

// logind on the system bus; on the session bus the notification service and the sound server, which both
// PulseAudio and PipeWire's pulse server announce under this name.
inline constexpr const char* kSystemNames[] = {"org.freedesktop.login1"};
inline constexpr const char* kSessionNames[] = {"org.freedesktop.Notifications", "org.pulseaudio.Server"};

class Watch {
 public:
  // Replaces the listener; an empty one stops the calls.
  void set_listener(std::function<void()> changed);
  // Follows the owners of names on c; call on the thread whose loop delivers the signals.
  std::vector<bus::Subscription> follow(const bus::Connection& c, std::span<const char* const> names);
  // A watched name changed its owner.
  void changed();

 private:
  std::mutex mutex_;
  std::function<void()> listener_;
};

}  // namespace orvanta::platform::linux::presence
