#pragma once
// What the machine tells about itself: its name (hostnamed's pretty name, else the host name) and its
// system's name and version (os-release).
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/bus.h"

namespace orvanta::platform::linux::facts {

// Where os-release lives: /etc first, the vendor's copy when /etc has none.
inline const std::vector<std::filesystem::path> kOsReleasePaths = {"/etc/os-release", "/usr/lib/os-release"};
// Neither hostnamed nor the kernel knows a name.
inline constexpr const char* kFallbackDeviceName = "Linux computer";

// The KEY=value lines of os-release, with its shell-style quoting undone; comments and malformed lines
// skipped.
std::map<std::string, std::string> parse_os_release(std::string_view text);
// PRETTY_NAME, else NAME and VERSION.
std::optional<std::string> os_version(std::string_view os_release_text);
std::optional<std::string> read_os_version(const std::vector<std::filesystem::path>& paths);

// PrettyHostname from org.freedesktop.hostname1, else the kernel's host name.
std::string device_name(bus::Buses& buses);

}  // namespace orvanta::platform::linux::facts
