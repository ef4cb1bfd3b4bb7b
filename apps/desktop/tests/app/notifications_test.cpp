// Notifications: the status cache and its throttle against a recording notification center. The Linux
// notification service is tested with the Linux machine services (tests/platform/linux).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/notifications.h"
#include "fakes/command_harness.h"
#include "fakes/null_services.h"
#include "platform/headless/shell.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace imp = notifications::imp;

// A notification center that answers when the test says so; everything else is inert.
class RecordingServices final : public NullServices {
 public:
  std::mutex mutex;
  int settings_requests = 0;
  std::vector<std::function<void(int)>> waiting;
  std::vector<std::tuple<std::string, std::string, std::string>> added;
  bool add_fails = false;
  std::pair<bool, bool> authorization{true, false};

  void answer_settings(int status) {
    std::vector<std::function<void(int)>> pending;
    {
      std::lock_guard lock(mutex);
      pending.swap(waiting);
    }
    for (auto& done : pending) done(status);
  }

  void notification_request_authorization(std::function<void(bool, bool)> done) override {
    done(authorization.first, authorization.second);
  }
  void notification_settings(std::function<void(int)> done) override {
    std::lock_guard lock(mutex);
    ++settings_requests;
    waiting.push_back(std::move(done));
  }
  void notification_add(const std::string& id, const std::string& title, const std::string& body,
                        std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex);
      added.emplace_back(id, title, body);
    }
    done(add_fails);
  }
};

class NotificationsTest : public ::testing::Test {
 protected:
  NotificationsTest() { imp::reset_caches(); }
  ~NotificationsTest() override { imp::reset_caches(); }
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RecordingServices> shell = std::make_shared<RecordingServices>();
  AppHandle app = std::make_shared<App>(std::make_shared<platform::HeadlessShell>(
                                            platform::HeadlessConfig{.opener = "", .handle_signals = false}),
                                        shell, platform::Dirs{}, clock->clock(clock));
  LogCapture logs;
};

TEST_F(NotificationsTest, StatusIsNoneUntilTheSystemHasAnswered) {
  EXPECT_EQ(imp::authorization_status(app), std::nullopt);
  shell->answer_settings(2);
  EXPECT_EQ(imp::authorization_status(app), "authorized");
}

TEST_F(NotificationsTest, RefreshesAtMostOnceEveryTwoSeconds) {
  (void)imp::authorization_status(app);
  clock->advance(1500ms);
  (void)imp::authorization_status(app);
  EXPECT_EQ(shell->settings_requests, 1);
  clock->advance(500ms);
  (void)imp::authorization_status(app);
  EXPECT_EQ(shell->settings_requests, 2);
}

TEST_F(NotificationsTest, StatusNames) {
  std::pair<int, const char*> cases[] = {{0, "not_determined"}, {1, "denied"},    {2, "authorized"},
                                         {3, "provisional"},    {4, "ephemeral"}, {7, "unknown"},
                                         {-1, "unknown"}};
  for (auto [status, name] : cases) {
    imp::refresh(app);
    shell->answer_settings(status);
    EXPECT_EQ(imp::authorization_status(app), name) << status;
  }
}

TEST_F(NotificationsTest, RequestingAuthorizationLogsTheAnswerAndRefreshes) {
  shell->authorization = {false, true};
  imp::request_authorization(app);
  EXPECT_TRUE(logs.contains("notifications: authorization result granted=false error=true"));
  EXPECT_EQ(shell->settings_requests, 1);
}

TEST_F(NotificationsTest, EveryBannerHasItsOwnIdentifier) {
  imp::send(app, "Hi", "same");
  imp::send(app, "Hi", "same");
  imp::send(app, "Title only", "");
  ASSERT_EQ(shell->added.size(), 3u);
  std::set<std::string> ids;
  const char* uuid_v4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  for (const auto& [id, title, body] : shell->added) {
    EXPECT_THAT(id, ::testing::MatchesRegex(uuid_v4));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::get<2>(shell->added[2]), "");
  EXPECT_TRUE(logs.all().empty());
  shell->add_fails = true;
  imp::send(app, "Hi", "again");
  EXPECT_TRUE(logs.contains("notifications: addNotificationRequest reported an error"));
}

}  // namespace
}  // namespace orvanta::testing
