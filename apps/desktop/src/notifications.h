#pragma once
// User notifications through the platform's notification service.
#include <optional>
#include <string>

#include "app.h"

namespace orvanta::notifications::imp {

void request_authorization(const AppHandle& app);
std::optional<std::string> authorization_status(const AppHandle& app);
void refresh(const AppHandle& app);
void send(const AppHandle& app, const std::string& title, const std::string& body);

}  // namespace orvanta::notifications::imp
