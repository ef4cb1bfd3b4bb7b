#pragma once
// Support tickets from the Settings window, posted to the backend as this device.
#include <expected>
#include <string>

#include "app/app.h"

namespace orvanta::support {

std::expected<void, std::string> submit_support_ticket(const AppHandle& app, const std::string& category,
                                                       const std::string& subject, const std::string& message,
                                                       bool include_diagnostics);

}  // namespace orvanta::support
