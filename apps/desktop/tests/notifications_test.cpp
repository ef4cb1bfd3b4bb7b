// Notifications: the status cache and its throttle against a recording notification center, and the
// headless shell's delivery without a session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "fakes/command_harness.h"
#include "fakes/null_services.h"
#include "notifications.h"
#include "platform/headless/shell.h"
#include "platform/linux/notifications.h"
#include "platform/process.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
namespace imp = notifications::imp;

// A notification center that answers when the test says so; everything else is inert.
class RecordingServices final : public NullServices {
 public:
  std::mutex mutex;
  int settings_requests = 0;
  // Callbacks wait here until answer_settings runs them, which lets a test look at the state
  // between the request and the system's answer.
  std::vector<std::function<void(int)>> waiting;
  std::vector<std::tuple<std::string, std::string, std::string>> added;
  bool add_fails = false;
  // First whether permission was granted, then whether an error was reported.
  std::pair<bool, bool> authorization{true, false};

  // The waiting callbacks are swapped out under the lock and run after it is released. A callback
  // that asked for the settings again would otherwise lock the same mutex twice on one thread.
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
    // The flag means an error: true makes send log one.
    done(add_fails);
  }
};

class NotificationsTest : public ::testing::Test {
 protected:
  // The cached status and its throttle live outside the fixture, so they are cleared on both sides
  // of a test to keep one test's status from reaching the next.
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
  // This call finds no status, but it also sends the request that the next line answers.
  EXPECT_EQ(imp::authorization_status(app), std::nullopt);
  shell->answer_settings(2);
  EXPECT_EQ(imp::authorization_status(app), "authorized");
}

TEST_F(NotificationsTest, RefreshesAtMostOnceEveryTwoSeconds) {
  (void)imp::authorization_status(app);
  // At 1.5 s the second call sends nothing. Another 0.5 s makes exactly 2 s, which is already
  // enough for a new request.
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
    // The clock stands still in this loop, so each round needs refresh, which asks regardless of
    // the two seconds. Without a new request there would be no callback to take the next status.
    imp::refresh(app);
    shell->answer_settings(status);
    EXPECT_EQ(imp::authorization_status(app), name) << status;
  }
}

TEST_F(NotificationsTest, RequestingAuthorizationLogsTheAnswerAndRefreshes) {
  shell->authorization = {false, true};
  imp::request_authorization(app);
  EXPECT_TRUE(logs.contains("notifications: authorization result granted=false error=true"));
  // The settings are read again even though the answer was a refusal with an error.
  EXPECT_EQ(shell->settings_requests, 1);
}

TEST_F(NotificationsTest, EveryBannerHasItsOwnIdentifier) {
  // Title and body are the same twice, so an identifier derived from the text would repeat and the
  // set below would hold fewer than three.
  imp::send(app, "Hi", "same");
  imp::send(app, "Hi", "same");
  imp::send(app, "Title only", "");
  ASSERT_EQ(shell->added.size(), 3u);
  std::set<std::string> ids;
  // The fixed 4 is the UUID version, and the group after it starts with 8, 9, a or b for the
  // variant.
  const char* uuid_v4 = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  for (const auto& [id, title, body] : shell->added) {
    EXPECT_THAT(id, ::testing::MatchesRegex(uuid_v4));
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(std::get<2>(shell->added[2]), "");
  // Checked before the failing send, because a banner that is accepted logs nothing.
  EXPECT_TRUE(logs.all().empty());
  shell->add_fails = true;
  imp::send(app, "Hi", "again");
  EXPECT_TRUE(logs.contains("notifications: addNotificationRequest reported an error"));
}

// The freedesktop notification calls, on the caller's thread.
struct LinuxNotifier {
  std::string library = "libdbus-1.so.3";
  void notification_settings(std::function<void(int)> done) {
    platform::linux::notification_settings(library, std::move(done));
  }
  void notification_request_authorization(std::function<void(bool, bool)> done) {
    platform::linux::notification_request_authorization(library, std::move(done));
  }
  void notification_add(const std::string&, const std::string& title, const std::string& body,
                        std::function<void(bool)> done) {
    platform::linux::notification_add(library, title, body, std::move(done));
  }
};

// Without a session bus the banner becomes a log line and the permission stays not determined.
TEST(HeadlessNotifications, WithoutABusTheBannerBecomesALogLine) {
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};
  for (const char* library : {"libdbus-1.so.3", "libdoes-not-exist.so"}) {
    LinuxNotifier shell{library};
    LogCapture logs;
    std::optional<int> status;
    shell.notification_settings([&](int s) { status = s; });
    EXPECT_EQ(status, 0) << library;
    std::optional<std::pair<bool, bool>> answer;
    shell.notification_request_authorization([&](bool granted, bool error) { answer = {granted, error}; });
    EXPECT_EQ(answer, (std::pair<bool, bool>{false, false})) << library;
    std::optional<bool> failed;
    shell.notification_add("id", "Backup", "done", [&](bool error) { failed = error; });
    EXPECT_EQ(failed, false) << library;
    EXPECT_EQ(logs.all(), std::vector<std::string>{"notification: Backup — done"}) << library;
  }
}

// A private bus (its own dbus-daemon, no activatable services) with a minimal notification service that
// records what it is sent. libdbus is reached the same way the agent reaches it: at run time.
class PrivateBus {
 public:
  struct Notify {
    std::string app_name;
    uint32_t replaces_id;
    std::string summary;
    std::string body;
  };

  PrivateBus() {
    std::ofstream(dir.path / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << (dir.path / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/><allow "
           "receive_sender=\"*\"/>"
           "<allow own=\"*\"/></policy></busconfig>\n";
    auto child = platform::spawn(
        "dbus-daemon", {"--nofork", "--nopidfile", "--config-file=" + (dir.path / "bus.conf").string()});
    if (child) daemon = std::move(*child);
    ready = child &&
            eventually([&] { return std::filesystem::exists(dir.path / "bus"); }, std::chrono::seconds(5));
    lib = ::dlopen("libdbus-1.so.3", RTLD_NOW | RTLD_LOCAL);
    ready = ready && lib;
  }
  ~PrivateBus() {
    stop = true;
    if (service.joinable()) service.join();
    if (lib) ::dlclose(lib);
  }
  std::string address() const { return "unix:path=" + (dir.path / "bus").string(); }

  // Owns org.freedesktop.Notifications and answers GetCapabilities and Notify until the bus goes away.
  bool start_service() {
    service = std::thread([this] { serve(); });
    return eventually([&] { return state != 0; }, std::chrono::seconds(5)) && state == 1;
  }
  std::vector<Notify> received() {
    std::lock_guard lock(mutex);
    return notifies;
  }

  TempDir dir;
  platform::Child daemon;
  bool ready = false;

 private:
  struct Error {
    const char* name;
    const char* message;
    unsigned int flags;
    void* padding;
  };
  template <class F>
  F fn(const char* name) {
    return reinterpret_cast<F>(::dlsym(lib, name));
  }

  void serve() {
    using Conn = void*;
    using Msg = void*;
    auto error_init = fn<void (*)(Error*)>("dbus_error_init");
    auto open = fn<Conn (*)(const char*, Error*)>("dbus_connection_open_private");
    auto bus_register = fn<uint32_t (*)(Conn, Error*)>("dbus_bus_register");
    auto request_name = fn<int (*)(Conn, const char*, unsigned, Error*)>("dbus_bus_request_name");
    auto read_write = fn<uint32_t (*)(Conn, int)>("dbus_connection_read_write");
    auto pop = fn<Msg (*)(Conn)>("dbus_connection_pop_message");
    auto is_call = fn<uint32_t (*)(Msg, const char*, const char*)>("dbus_message_is_method_call");
    auto get_args = fn<uint32_t (*)(Msg, Error*, int, ...)>("dbus_message_get_args");
    auto new_return = fn<Msg (*)(Msg)>("dbus_message_new_method_return");
    auto type_of = fn<int (*)(Msg)>("dbus_message_get_type");
    auto append_args = fn<uint32_t (*)(Msg, int, ...)>("dbus_message_append_args");
    auto send = fn<uint32_t (*)(Conn, Msg, uint32_t*)>("dbus_connection_send");
    auto flush = fn<void (*)(Conn)>("dbus_connection_flush");
    auto unref = fn<void (*)(Msg)>("dbus_message_unref");
    auto close = fn<void (*)(Conn)>("dbus_connection_close");
    auto conn_unref = fn<void (*)(Conn)>("dbus_connection_unref");
    const char* service_name = "org.freedesktop.Notifications";
    Error err;
    error_init(&err);
    Conn conn = open(address().c_str(), &err);
    if (!conn || !bus_register(conn, &err) || request_name(conn, service_name, 0, &err) != 1) {
      state = 2;
      return;
    }
    state = 1;
    while (!stop && read_write(conn, 20)) {
      while (Msg msg = pop(conn)) {
        constexpr int kMethodCall = 1;  // signals from the bus need no answer
        Msg reply = type_of(msg) == kMethodCall ? new_return(msg) : nullptr;
        if (reply && is_call(msg, service_name, "Notify")) {
          const char *app_name = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
          uint32_t replaces = 99;
          error_init(&err);
          if (get_args(msg, &err, 's', &app_name, 'u', &replaces, 's', &icon, 's', &summary, 's', &body, 0)) {
            std::lock_guard lock(mutex);
            notifies.push_back({app_name, replaces, summary, body});
          }
          uint32_t id = 7;
          append_args(reply, 'u', &id, 0);
        }
        if (reply) {
          send(conn, reply, nullptr);
          unref(reply);
        }
        unref(msg);
      }
      flush(conn);
    }
    close(conn);
    conn_unref(conn);
  }

  void* lib = nullptr;
  std::atomic<int> state{0};  // 1 serving, 2 could not own the name
  std::atomic<bool> stop{false};
  std::thread service;
  std::mutex mutex;
  std::vector<Notify> notifies;
};

TEST(HeadlessNotifications, DeliversToTheNotificationServiceOnTheSessionBus) {
  PrivateBus bus;
  if (!bus.ready) GTEST_SKIP() << "no dbus-daemon or libdbus on this machine";
  ScopedEnv address{"DBUS_SESSION_BUS_ADDRESS", bus.address()};
  LinuxNotifier shell;
  LogCapture logs;

  // A bus without the service: nothing to show banners, so nothing is granted and the banner is printed.
  std::optional<int> status;
  shell.notification_settings([&](int s) { status = s; });
  EXPECT_EQ(status, 0);
  std::optional<std::pair<bool, bool>> answer;
  shell.notification_request_authorization([&](bool granted, bool error) { answer = {granted, error}; });
  EXPECT_EQ(answer, (std::pair<bool, bool>{false, true}));
  std::optional<bool> failed;
  shell.notification_add("id", "Lost", "banner", [&](bool error) { failed = error; });
  EXPECT_EQ(failed, true);
  EXPECT_EQ(logs.all(), std::vector<std::string>{"notification: Lost — banner"});

  ASSERT_TRUE(bus.start_service());
  shell.notification_settings([&](int s) { status = s; });
  EXPECT_EQ(status, 2);
  shell.notification_request_authorization([&](bool granted, bool error) { answer = {granted, error}; });
  EXPECT_EQ(answer, (std::pair<bool, bool>{true, false}));
  for (const char* body : {"done", "done", "bad \xff byte"}) {
    failed.reset();
    shell.notification_add("id", "Backup", body, [&](bool error) { failed = error; });
    EXPECT_EQ(failed, false) << body;
  }
  auto got = bus.received();
  ASSERT_EQ(got.size(), 3u);
  for (const auto& n : got) {
    EXPECT_EQ(n.app_name, "Orvanta");
    EXPECT_EQ(n.replaces_id, 0u);  // every banner is a new one
    EXPECT_EQ(n.summary, "Backup");
  }
  EXPECT_EQ(got[1].body, "done");
  EXPECT_EQ(got[2].body, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(logs.all().size(), 1u);
}

}  // namespace
}  // namespace orvanta::testing
