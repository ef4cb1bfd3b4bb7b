#pragma once
// Opening URLs and folders with the user's default application: xdg-open, found on PATH. Every desktop
// (and Flatpak's sandbox) puts its own opener behind that name, and it also works without a portal running,
// which the OpenURI portal does not.
#include <expected>
#include <string>

#include "sys/process.h"

namespace orvanta::platform::linux::opener {

inline constexpr const char* kOpener = "xdg-open";

std::expected<ExitStatus, std::string> open(const std::string& opener, const std::string& target);
// Freedesktop openers cannot select a file; they open the folder that holds it.
std::expected<ExitStatus, std::string> reveal(const std::string& opener, const std::string& file);

}  // namespace orvanta::platform::linux::opener
