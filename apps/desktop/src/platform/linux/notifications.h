#pragma once
// Banners through the freedesktop notification service on the session bus (GNOME Shell, KDE Plasma, Xfce,
// dunst, mako and others provide it). Each call blocks for at most one bus time-out; the services run them on
// threads of their own.
#include <expected>
#include <string>

#include "platform/linux/bus.h"

namespace orvanta::platform::linux::notifications {

// A service that answers is as close as Linux comes to a granted permission: it shows what it is sent.
inline constexpr int kAuthorized = 2;
inline constexpr int kNotDetermined = 0;

std::expected<void, std::string> reachable(bus::Buses& buses);
// A new banner (never replacing another); the error says why it was not shown.
std::expected<void, std::string> notify(bus::Buses& buses, const std::string& title, const std::string& body);

}  // namespace orvanta::platform::linux::notifications
