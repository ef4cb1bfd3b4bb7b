#pragma once
// Opening things with the user's default applications: the dashboard, the data folder, a downloaded
// file's folder. Every caller names the failure the same way.
#include <expected>
#include <optional>
#include <string>

#include "app/app.h"

namespace orvanta {

// "{prefix} spawn failed: {error}" when the opener could not start, "{prefix} exited {status}" when it
// failed; nothing when it succeeded.
std::optional<std::string> opener_failure(const std::expected<platform::ExitStatus, std::string>& ran,
                                          const std::string& prefix);

// Opens target and logs a failure under prefix; returns the failure text.
std::optional<std::string> open_and_log(const AppHandle& app, const std::string& target,
                                        const std::string& prefix);

// Logs a failure and returns its text.
std::optional<std::string> open_dashboard(const AppHandle& app);
void open_data_dir(const AppHandle& app);

}  // namespace orvanta
