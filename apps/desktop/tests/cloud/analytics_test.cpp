#include <gtest/gtest.h>

#include "cloud/analytics.h"
#include "fake_backend.h"
#include "fixture.h"
#include "settings/settings.h"

namespace orvanta {
namespace {

using testing::FakeBackend;
using testing::LogCapture;
using testing::TestAgent;

struct CaptureEnv {
  CaptureEnv(const std::string& host, const std::string& key) {
    ::setenv("ORVANTA_POSTHOG_HOST", host.c_str(), 1);
    ::setenv("ORVANTA_POSTHOG_KEY", key.c_str(), 1);
  }
  ~CaptureEnv() {
    ::unsetenv("ORVANTA_POSTHOG_HOST");
    ::unsetenv("ORVANTA_POSTHOG_KEY");
  }
};

TEST(Analytics, BodyMergesEventPropertiesOverCommonOnes) {
  auto body =
      analytics::capture_body("k", "anon", "command_executed", {{"os", "other"}, {"success", true}}, "linux");
  EXPECT_EQ(body["api_key"], "k");
  EXPECT_EQ(body["distinct_id"], "anon");
  EXPECT_EQ(body["event"], "command_executed");
  const auto& p = body["properties"];
  EXPECT_EQ(p["os"], "other");
  EXPECT_EQ(p["success"], true);
  EXPECT_EQ(p["$lib"], "orvanta-desktop");
  EXPECT_EQ(p["app_version"], "0.1.7");
  EXPECT_EQ(p["$process_person_profile"], false);
  EXPECT_EQ(p["$geoip_disable"], true);
  EXPECT_EQ(p.size(), 7u);
  EXPECT_TRUE(body.dump().starts_with(R"({"api_key":"k","distinct_id":"anon","event":)"));
  // Not an object: ignored.
  EXPECT_EQ(analytics::capture_body("k", "a", "e", nlohmann::json::array({1}), "linux")["properties"].size(),
            6u);
}

TEST(Analytics, SendsOneRequestWithTheKeyInTheBodyOnly) {
  FakeBackend fake;
  fake.set_default("/capture/", {200, "{}"});
  CaptureEnv env(fake.url() + "/", "phc_test_key");
  TestAgent agent;
  analytics::capture_now(agent.app, "app_started", nlohmann::json::object());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/capture/");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].header("apikey"), "");
  EXPECT_EQ(reqs[0].header("Authorization"), "");
  EXPECT_EQ(reqs[0].json()["api_key"], "phc_test_key");
  EXPECT_EQ(reqs[0].json()["distinct_id"], "test-id");
}

TEST(Analytics, DisabledOrUnconfiguredSendsNothing) {
  FakeBackend fake;
  fake.set_default("/capture/", {200, "{}"});
  {
    CaptureEnv env(fake.url(), "key");
    TestAgent agent;
    agent.state().analytics_enabled.set(false);
    analytics::capture_now(agent.app, "app_started", nlohmann::json::object());
  }
  {
    CaptureEnv env(fake.url(), "");  // an empty variable falls back to the build default, empty here
    TestAgent agent;
    analytics::capture_now(agent.app, "app_started", nlohmann::json::object());
  }
  EXPECT_EQ(fake.requests().size(), 0u);
}

TEST(Analytics, RefusingHostGivesOneLinePerEvent) {
  int port;
  {
    FakeBackend closed;  // take a free port, then let it go
    port = closed.port();
  }
  CaptureEnv env("http://127.0.0.1:" + std::to_string(port), "key");
  TestAgent agent;
  LogCapture logs;
  analytics::capture_now(agent.app, "app_started", nlohmann::json::object());
  analytics::capture_now(agent.app, "update_checked", {{"update_available", false}});
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("analytics: capture 'app_started' failed: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("analytics: capture 'update_checked' failed: ")) << lines[1];
}

TEST(Analytics, TurningAnalyticsOnIsReportedAndOffIsNot) {
  FakeBackend fake;
  fake.set_default("/capture/", {200, "{}"});
  CaptureEnv env(fake.url(), "key");
  TestAgent agent;
  ASSERT_TRUE(
      settings::run_command(agent.app, "settings_set_analytics_enabled", {{"enabled", false}}).has_value());
  ASSERT_TRUE(
      settings::run_command(agent.app, "settings_set_analytics_enabled", {{"enabled", true}}).has_value());
  ASSERT_TRUE(fake.wait_for("/capture/", 1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrongly sent second event
  auto reqs = fake.requests("/capture/");
  ASSERT_EQ(reqs.size(), 1u);
  auto body = reqs[0].json();
  EXPECT_EQ(body["event"], "settings_changed");
  EXPECT_EQ(body["properties"]["setting"], "analytics_enabled");
  EXPECT_EQ(body["properties"]["value"], true);
}

}  // namespace
}  // namespace orvanta
