#pragma once
// Banners through the freedesktop notification service on the session bus.
#include <functional>
#include <string>

namespace orvanta::platform::linux {

void notification_request_authorization(const std::string& library, std::function<void(bool, bool)> done);
void notification_settings(const std::string& library, std::function<void(int)> done);
void notification_add(const std::string& library, const std::string& title, const std::string& body,
                      std::function<void(bool)> done);

}  // namespace orvanta::platform::linux
