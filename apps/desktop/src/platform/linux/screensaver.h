#pragma once
// The freedesktop screen saver on the session bus (GNOME, KDE, Xfce and others offer it): inhibiting it keeps
// the display on. The inhibition belongs to the agent's bus connection, so it ends with the agent too. Its
// GetActive tells a lock that went up on a desktop whose locker does not report to logind.
#include <cstdint>
#include <expected>
#include <string>

#include "platform/linux/bus.h"

namespace orvanta::platform::linux::screensaver {

struct Inhibition {
  bus::Connection connection;  // the one that made it: the cookie means nothing on another
  uint32_t cookie = 0;
};

std::expected<Inhibition, std::string> inhibit(const bus::Connection& c, const std::string& why);
std::expected<void, std::string> uninhibit(const Inhibition& inhibition);

// GetActive: whether the screen saver (and with it the lock screen, on the desktops that lock through it)
// is showing.
std::expected<bool, std::string> active(const bus::Connection& c,
                                        bus::milliseconds timeout = bus::kCallTimeout);

}  // namespace orvanta::platform::linux::screensaver
