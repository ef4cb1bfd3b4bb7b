#pragma once
// Anonymous usage events.
#include <nlohmann/json.hpp>

#include <string>

#include "app.h"

namespace orvanta::analytics {

// Returns at once; the event is sent on its own thread when analytics are allowed.
void capture(const AppHandle& app, const std::string& event,
             nlohmann::json properties = nlohmann::json::object());

}  // namespace orvanta::analytics
