#pragma once
// A shell script run as root after the user agreed: pkexec asks through the desktop's polkit agent.
#include <expected>
#include <string>

namespace orvanta::platform::linux::privileged {

inline constexpr const char* kPkexec = "pkexec";

// Errors are the settings page's texts: "Installation cancelled.", "Install failed: …".
std::expected<void, std::string> run(const std::string& pkexec, const std::string& script);

}  // namespace orvanta::platform::linux::privileged
