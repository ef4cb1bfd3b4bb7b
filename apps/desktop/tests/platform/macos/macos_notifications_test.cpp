// The macOS notification center through the machine services, against the recording runtime: the
// authorization request, the settings, and every banner with its own identifier, title and body; banners
// while the agent is frontmost; nothing at all outside an app bundle. And the same through the agent's
// notifications module, as the "send_notification" command and the settings snapshot use it.
#include <gtest/gtest.h>

#include <regex>

#include "app/notifications.h"
#include "fakes/objc_runtime.h"
#include "fixture.h"
#include "platform/macos/notifications.h"

namespace orvanta::platform::macos {
namespace {

namespace fake = testing::fake_objc;
using fake::Value;
using objc::Id;

Config fake_frameworks(const std::filesystem::path& home) {
  Config c;
  c.home = home;
  for (auto* path :
       {&c.paths.objc_runtime, &c.paths.foundation_framework, &c.paths.user_notifications_framework})
    *path = ORVANTA_FAKE_OBJC;
  return c;
}

class MacNotificationsTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::LogCapture logs;
  // The recorded calls, scripts and object properties, like the module's cached status, belong to
  // the process and not to the fixture. Without both resets a test would see what an earlier one
  // left.
  void SetUp() override {
    fake::reset();
    notifications::imp::reset_caches();
  }
  // Gives the main bundle an identifier, which is what makes the services treat the process as
  // running from an app bundle. Tests call it before building Services; one that leaves it out
  // exercises the unbundled path.
  void in_bundle() {
    fake::set_prop(fake::singleton("NSBundle"), "bundleIdentifier",
                   Value::object(fake::string("com.orvanta.desktop")));
  }
  Id center() { return fake::singleton("UNUserNotificationCenter"); }
};

TEST_F(MacNotificationsTest, EveryBannerCarriesItsIdentifierTitleAndBody) {
  in_bundle();
  Services services(fake_frameworks(dir.path));
  // The callbacks append here by reference, so the vector has to outlive the completion blocks
  // that the test calls by hand below.
  std::vector<bool> errors;
  services.notification_add("8f1d2c3e-0000-4000-8000-000000000001", "Backup done", "All 3 disks",
                            [&](bool e) { errors.push_back(e); });
  services.notification_add("8f1d2c3e-0000-4000-8000-000000000002", "Backup done", "",
                            [&](bool e) { errors.push_back(e); });
  // Each recorded call holds the request in args[0] and the completion block in args[1]; the block
  // stays uncalled until the test answers it.
  auto adds = fake::calls_to(center(), "addNotificationRequest:withCompletionHandler:");
  ASSERT_EQ(adds.size(), 2u);
  struct Expected {
    const char* id;
    const char* body;
  } expected[] = {{"8f1d2c3e-0000-4000-8000-000000000001", "All 3 disks"},
                  {"8f1d2c3e-0000-4000-8000-000000000002", ""}};
  // Checks by position that the second banner took nothing from the first: the titles are equal,
  // but the identifiers differ and an empty body stays an empty string.
  for (size_t i = 0; i < 2; ++i) {
    Id request = adds[i].args[0].id();
    EXPECT_EQ(fake::text(fake::prop(request, "identifier").id()), expected[i].id);
    EXPECT_EQ(fake::prop(request, "trigger").kind, Value::None);  // delivered at once
    Id content = fake::prop(request, "content").id();
    EXPECT_EQ(fake::class_name(content), "UNMutableNotificationContent");
    EXPECT_EQ(fake::text(fake::prop(content, "title").id()), "Backup done");
    EXPECT_EQ(fake::text(fake::prop(content, "body").id()), expected[i].body);
    EXPECT_EQ(fake::prop(content, "sound").kind, Value::None);
  }
  EXPECT_TRUE(errors.empty());  // the center answers later, on a thread of its own
  // A null error object means success and gives false; any NSError gives true. Answering the two
  // requests differently shows that each block reaches its own callback.
  fake::call_object(adds[0].args[1], nullptr);
  fake::call_object(adds[1].args[1], fake::make("NSError"));
  EXPECT_EQ(errors, (std::vector<bool>{false, true}));

  // Banners show while the agent is frontmost too: the delegate answers banner, list and sound.
  auto delegates = fake::calls_to(center(), "setDelegate:");
  // Two banners were added but the delegate was set once, so installing it is not repeated for
  // each banner.
  ASSERT_EQ(delegates.size(), 1u);
  Id delegate = delegates[0].args[0].id();
  const std::string selector = "userNotificationCenter:willPresentNotification:withCompletionHandler:";
  // The Objective-C type encoding: void return, self, selector, two objects and a block. It has to
  // match the method's real signature, because callers pass their arguments by it.
  EXPECT_EQ(fake::method_types(delegate, selector), "v@:@@@?");
  unsigned long options = 0;
  // Plays the system's part: the delegate must call this block with its options. The test made the
  // block, so it also releases it once the call is over.
  objc::Block handler = fake::unsigned_long_block([&](unsigned long o) { options = o; });
  fake::invoke<void>(delegate, selector, center(), fake::make("UNNotification"), handler);
  fake::release_block(handler);
  // 16 + 8 + 2 = 26, in the order banner, list, sound. The comparison is exact, so an extra option
  // would fail it too.
  EXPECT_EQ(options, (1UL << 4) | (1UL << 3) | (1UL << 1));
}

TEST_F(MacNotificationsTest, AuthorizationIsAskedForAllThreeKindsAndTheSettingsAnswerWithTheStatus) {
  in_bundle();
  Services services(fake_frameworks(dir.path));
  std::vector<std::pair<bool, bool>> answers;
  // Two requests, so that one can be granted and the other refused with an error.
  for (int i = 0; i < 2; ++i)
    services.notification_request_authorization(
        [&](bool granted, bool error) { answers.emplace_back(granted, error); });
  auto asks = fake::calls_to(center(), "requestAuthorizationWithOptions:completionHandler:");
  ASSERT_EQ(asks.size(), 2u);
  // 1 + 2 + 4 = 7, one bit for each kind.
  EXPECT_EQ(asks[0].args[0].integer, 7);  // badge, sound, alert
  fake::call_bool_object(asks[0].args[1], true, nullptr);
  fake::call_bool_object(asks[1].args[1], false, fake::make("NSError"));
  // The first of each pair is the grant and the second tells whether an error object came with it,
  // so {false, true} is a refusal caused by an error.
  EXPECT_EQ(answers, (std::vector<std::pair<bool, bool>>{{true, false}, {false, true}}));

  std::optional<int> status;
  services.notification_settings([&](int s) { status = s; });
  auto gets = fake::calls_to(center(), "getNotificationSettingsWithCompletionHandler:");
  ASSERT_EQ(gets.size(), 1u);
  fake::call_object(gets[0].args[0],
                    fake::make("UNNotificationSettings", {{"authorizationStatus", Value::number(3)}}));
  // The raw number reaches the callback unchanged; turning it into a name is left to the
  // notifications module.
  EXPECT_EQ(status, std::optional<int>(3));
}

TEST_F(MacNotificationsTest, OutsideAnAppBundleNoBannerIsShownAndTheCenterIsNeverAsked) {
  Services services(fake_frameworks(dir.path));
  // An optional tells "never answered" from "answered without error". Here the answer is already
  // there when the call returns, as no center is involved.
  std::optional<bool> error;
  services.notification_add("id", "Title", "Body", [&](bool e) { error = e; });
  EXPECT_EQ(error, std::optional<bool>(true));
  std::optional<std::pair<bool, bool>> answer;
  services.notification_request_authorization([&](bool g, bool e) { answer.emplace(g, e); });
  // Not granted, and with an error, so a caller can tell this from a user's plain refusal.
  EXPECT_EQ(answer, (std::optional<std::pair<bool, bool>>{{false, true}}));
  bool settings_answered = false;
  services.notification_settings([&](int) { settings_answered = true; });
  // Unlike the other two calls, this one drops its callback without running it, so a caller must
  // not wait for an answer.
  EXPECT_FALSE(settings_answered);
  // Even fetching the center has to be avoided: on macOS that call raises an exception in a
  // process without a bundle.
  EXPECT_TRUE(fake::calls("currentNotificationCenter").empty());
  // Three calls were turned away but the whole log is one line, so the notice is given once and
  // not per call.
  EXPECT_EQ(logs.all(),
            std::vector<std::string>{"notifications: the notification center is unavailable: the agent "
                                     "does not run from its app bundle; no banner is shown"});
}

// The agent's own path: a remote "send_notification" succeeds once the center took the banner, each banner
// with a fresh identifier; the snapshot's status is known once the center answered.
TEST_F(MacNotificationsTest, TheAgentsNotificationsGoThroughTheCenter) {
  in_bundle();
  // Answering inside the call itself lets deliver return a result without another thread having to
  // complete the request.
  fake::script("addNotificationRequest:withCompletionHandler:", [](const fake::Call& call) {
    fake::call_object(call.args[1], nullptr);  // the center takes it at once
    return Value{};
  });
  fake::script("getNotificationSettingsWithCompletionHandler:", [](const fake::Call& call) {
    fake::call_object(call.args[0],
                      fake::make("UNNotificationSettings", {{"authorizationStatus", Value::number(2)}}));
    return Value{};
  });
  auto shell = std::make_shared<HeadlessShell>(HeadlessConfig{.runtime_dir = dir.path / "run",
                                                              .executable = dir.path / "bin",
                                                              .opener = "",
                                                              .handle_signals = false});
  auto services = std::make_shared<Services>(fake_frameworks(dir.path));
  auto app = std::make_shared<App>(
      shell, services,
      Dirs{dir.path / "data", dir.path / "run", dir.path / "res", dir.path / "bin", dir.path});
  // Both banners have the same title and body, so an identifier derived from the content would
  // repeat and fail the comparison below.
  EXPECT_TRUE(notifications::imp::deliver(app, "Meeting", "in 5 minutes"));
  EXPECT_TRUE(notifications::imp::deliver(app, "Meeting", "in 5 minutes"));
  auto adds = fake::calls("addNotificationRequest:withCompletionHandler:");
  ASSERT_EQ(adds.size(), 2u);
  // Version 4 shows as the 4 that opens the third group, and the variant as 8, 9, a or b opening
  // the fourth. Upper-case digits would not match.
  std::regex uuid_v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> ids;
  for (const auto& add : adds) {
    ids.push_back(fake::text(fake::prop(add.args[0].id(), "identifier").id()));
    EXPECT_TRUE(std::regex_match(ids.back(), uuid_v4)) << ids.back();
  }
  EXPECT_NE(ids[0], ids[1]);

  // Each call returns what is cached and also asks the center again. The cache was cleared in
  // SetUp, so the first call has nothing to give; the scripted answer then fills it, and the
  // second call returns status 2 as "authorized".
  EXPECT_EQ(notifications::imp::authorization_status(app),
            std::nullopt);  // the status cached before this call
  EXPECT_EQ(notifications::imp::authorization_status(app), std::optional<std::string>("authorized"));
}

}  // namespace
}  // namespace orvanta::platform::macos
