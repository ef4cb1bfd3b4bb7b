#pragma once
// Launch at login: an XDG autostart entry, which GNOME, KDE, Xfce and the other desktops start at login.
#include <expected>
#include <filesystem>
#include <string>

namespace orvanta::platform::linux::autostart {

inline constexpr const char* kEntryFile = "com.orvanta.desktop.desktop";

// Exec key quoting of the desktop entry format.
std::string exec_quote(const std::string& path);
std::string entry(const std::filesystem::path& executable);

std::expected<void, std::string> enable(const std::filesystem::path& dir,
                                        const std::filesystem::path& executable);
std::expected<void, std::string> disable(const std::filesystem::path& dir);
std::expected<bool, std::string> is_enabled(const std::filesystem::path& dir);

}  // namespace orvanta::platform::linux::autostart
