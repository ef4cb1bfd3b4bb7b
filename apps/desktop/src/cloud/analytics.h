#pragma once
// Anonymous usage events, each sent fire-and-forget on its own thread while the user allows it.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "app/app.h"

namespace orvanta::analytics {

// Returns at once; the event is sent on its own thread when analytics are allowed.
void capture(const AppHandle& app, const std::string& event,
             nlohmann::json properties = nlohmann::json::object());

// What the capture thread does, on the caller's thread.
void capture_now(const AppHandle& app, const std::string& event, const nlohmann::json& properties);

// Tests watch events here; the observer sees every capture call, whatever the enabled gate says.
using CaptureObserver = std::function<void(const std::string& event, const nlohmann::json& properties)>;
void set_capture_observer(CaptureObserver observer);

bool enabled(const AppHandle& app);
std::string host();
std::string api_key();

// The request body: api_key, distinct_id, event, properties (common ones, then the event's own on top).
nlohmann::json capture_body(const std::string& key, const std::string& distinct_id, const std::string& event,
                            const nlohmann::json& properties, const std::string& os);

// Usage events of keep-awake sessions and remote commands pass through here to capture; an observer
// (tests) sees each one first, in order.
using UsageObserver = std::function<void(const std::string& event, const nlohmann::json& properties)>;
void set_usage_observer(UsageObserver observer);
void record_usage(const AppHandle& app, const std::string& event, nlohmann::json properties);

// At start-up: one line when no project key is configured, since nothing will be sent then.
void report_configuration();

}  // namespace orvanta::analytics
