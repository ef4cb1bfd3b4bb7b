#include "cloud/analytics.h"

#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/prefs.h"
#include "base/log.h"
#include "base/threads.h"
#include "cloud/http.h"

namespace orvanta::analytics {
namespace {

constexpr std::chrono::milliseconds kCaptureTimeout{10'000};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string(fallback);
}

}  // namespace

namespace {
std::mutex observer_mutex;
CaptureObserver observer;
}  // namespace

void set_capture_observer(CaptureObserver o) {
  std::lock_guard lock(observer_mutex);
  observer = std::move(o);
}

std::string host() {
  return env_or("ORVANTA_POSTHOG_HOST", ORVANTA_BUILD_POSTHOG_HOST);
}
std::string api_key() {
  return env_or("ORVANTA_POSTHOG_KEY", ORVANTA_BUILD_POSTHOG_KEY);
}

bool enabled(const AppHandle& app) {
  if (app->has_state()) return app->state().analytics_enabled.get();
  return prefs::load(app).analytics_enabled;
}

nlohmann::json capture_body(const std::string& key, const std::string& distinct_id, const std::string& event,
                            const nlohmann::json& properties, const std::string& os) {
  nlohmann::json props = {
      {"$lib", "orvanta-desktop"}, {"app_version", kVersion},          {"os", os},
      {"arch", kArchitecture},     {"$process_person_profile", false}, {"$geoip_disable", true}};
  if (properties.is_object())
    for (const auto& [k, v] : properties.items()) props[k] = v;
  return {{"api_key", key}, {"distinct_id", distinct_id}, {"event", event}, {"properties", props}};
}

void capture_now(const AppHandle& app, const std::string& event, const nlohmann::json& properties) {
  if (!enabled(app)) return;
  std::string key = api_key();
  if (key.empty() || !app->has_state()) return;  // unconfigured builds send nothing
  std::string base = host();
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request req;
  req.url = base + "/capture/";
  req.headers = {"Content-Type: application/json"};
  req.body = capture_body(key, app->state().analytics_id, event, properties, app->services().platform_name())
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = kCaptureTimeout;
  auto res = http::perform(req);
  if (!res) {
    logf("analytics: capture '{}' failed: {}", event, res.error());
  } else if (res->status >= 400) {
    logf("analytics: capture '{}' failed: HTTP status {}", event, res->status);
  }
}

void capture(const AppHandle& app, const std::string& event, nlohmann::json properties) {
  {
    std::lock_guard lock(observer_mutex);
    if (observer) observer(event, properties);
  }
  spawn_or_report([app, event, props = std::move(properties)] { capture_now(app, event, props); },
                  [&](const char* why) { logf("analytics: capture '{}' failed: {}", event, why); });
}

namespace {
std::mutex usage_observer_mutex;
UsageObserver usage_observer;
}  // namespace

void set_usage_observer(UsageObserver o) {
  std::lock_guard lock(usage_observer_mutex);
  usage_observer = std::move(o);
}

void record_usage(const AppHandle& app, const std::string& event, nlohmann::json properties) {
  UsageObserver o;
  {
    std::lock_guard lock(usage_observer_mutex);
    o = usage_observer;
  }
  if (o) o(event, properties);
  capture(app, event, std::move(properties));
}

void report_configuration() {
  if (api_key().empty())
    log_line("analytics: no project key configured (ORVANTA_POSTHOG_KEY); usage events are not sent");
}

}  // namespace orvanta::analytics
