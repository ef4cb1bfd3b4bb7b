// The agent's core on the Linux machine services, in this process, against private buses: what the owner
// is told when a lock is not confirmed or a tray action fails, that the probes follow services coming and
// going, and how the command-line card sees the package's own command.
#include <gtest/gtest.h>
#include <unistd.h>

#include "app/events.h"
#include "app/notifications.h"
#include "app/status.h"
#include "base/files.h"
#include "commands/machine.h"
#include "maintenance/cli_install.h"
#include "platform/headless/shell.h"
#include "platform/linux/services.h"
#include "platform/linux/session.h"
#include "settings/settings.h"
#include "tray/menu.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using namespace testing::linux_session;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kAnswerLimit = 5s;
constexpr auto kShortLockWait = 300ms;
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";

// An agent on the Linux services of a private desktop: headless shell, state registered, nothing started.
struct LinuxCore : ::testing::Test {
  TempDir dir;
  Bus system{dir.path, "system"};
  Bus session{dir.path, "session"};
  std::optional<ScopedEnv> system_env;
  std::optional<ScopedEnv> session_env;
  std::shared_ptr<platform::linux::Services> services;
  AppHandle app;

  void SetUp() override {
    if (auto missing = missing_tools()) GTEST_SKIP() << "needs " << *missing;
    ASSERT_TRUE(system.ready() && session.ready());
    system_env.emplace("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    session_env.emplace("DBUS_SESSION_BUS_ADDRESS", session.address());
    notifications::imp::reset_caches();
    platform::linux::Config c;
    c.config_home = dir.path / "config";
    c.autostart_dir = c.config_home / "autostart";
    c.executable = dir.path / "bin" / "orvanta-desktop";
    c.volume_program = ORVANTA_VOLUME_BIN;
    c.lock_wait = kShortLockWait;
    c.cli_shim = (dir.path / "usr-local-bin" / "orvanta").string();
    c.packaged_cli = (dir.path / "usr-bin" / "orvanta").string();
    services = std::make_shared<platform::linux::Services>(c);
    auto shell = std::make_shared<platform::HeadlessShell>(platform::HeadlessConfig{
        .runtime_dir = dir.path / "run", .executable = c.executable, .opener = "", .handle_signals = false});
    platform::Dirs dirs{dir.path / "data", dir.path / "run", dir.path / "resources", c.executable, dir.path};
    app = std::make_shared<App>(shell, services, dirs);
    app->register_state(std::make_shared<AppState>(false, false, "test-id", app->clock().wall()));
  }
  void TearDown() override { notifications::imp::reset_caches(); }

  std::vector<events::Event> event_log() {
    std::vector<events::Event> out;
    auto text = files::read_all(dir.path / "data" / "events.log").value_or("");
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find('\n', start);
      if (auto e = events::parse_line(text.substr(start, end - start))) out.push_back(*e);
      start = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  std::optional<platform::Capabilities> capabilities() {
    return app->state().probes.with([](Probes& p) { return p.capabilities; });
  }
  std::string helper_state() {
    return app->state().probes.with([](Probes& p) { return p.helper ? p.helper->state : std::string(); });
  }
};

// No screen locker answers logind's Lock: Lock + Sleep fails at its lock step, never suspends an unlocked
// machine, and closes its event-log record under the id it started with.
TEST_F(LinuxCore, LockSleepWithoutAScreenLockerFailsAtTheLockAndNeverSuspends) {
  auto logind = start_logind(system, dir.path);
  ASSERT_TRUE(logind->ready());
  logind->mock_call(kSessionPath, "AddMethod", "('org.freedesktop.login1.Session', 'Lock', '', '', '')");
  auto outcome = lock_sleep(app, 10ms);
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "lock: no screen locker confirmed the lock within 300 ms");
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 1u);
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 0u);
  auto log = event_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].phase, events::Phase::Started);
  EXPECT_EQ(log[1].phase, events::Phase::Completed);
  EXPECT_EQ(log[1].id, log[0].id);
  EXPECT_EQ(log[1].via, std::optional<std::string>("failed"));
  EXPECT_EQ(events::reconcile_pending(app, "wake_reconcile"), 0u);

  // With a locker that reports the session locked, the same action locks and then suspends.
  logind->mock_call(kSessionPath, "AddMethod",
                    "('org.freedesktop.login1.Session', 'Lock', '', '', "
                    "'self.UpdateProperties(\"org.freedesktop.login1.Session\", "
                    "{\"LockedHint\": dbus.Boolean(True)})')");
  auto locked = lock_sleep(app, 10ms);
  EXPECT_TRUE(locked.has_value()) << locked.error();
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 1u);
}

// A failed tray action says why in a notification: keep-awake without logind.
TEST_F(LinuxCore, AFailedTrayKeepAwakeShowsANotificationWithItsReason) {
  auto banners = start_notifications(session, dir.path);
  ASSERT_TRUE(banners->ready());
  dispatch_menu_event(app, "start_keep_awake_30");
  ASSERT_TRUE(within(kAnswerLimit, [&] { return banners->call_count(kNotificationsPath, "Notify") == 1; }));
  std::string calls = banners->mock_call(kNotificationsPath, "GetMethodCalls", "('Notify',)");
  EXPECT_NE(calls.find("<'Keep Awake failed'>, <'keep_awake_start: systemd-logind is not reachable ("),
            std::string::npos)
      << calls;
  EXPECT_FALSE(app->state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
}

// logind started after the agent: its appearance on the bus makes the probes ask again at once, without
// the settings page's timer, and lid-closed readiness changes with keep-awake; its leaving likewise.
TEST_F(LinuxCore, TheProbesFollowLogindComingAndGoing) {
  status::start_probing(app);
  ASSERT_TRUE(within(kAnswerLimit, [&] { return capabilities().has_value() && !helper_state().empty(); }));
  EXPECT_FALSE(capabilities()->can_keep_awake);
  EXPECT_EQ(helper_state(), "error");
  auto snap = settings::snapshot(app);
  EXPECT_EQ(snap["checking"], false);
  EXPECT_EQ(snap["can_keep_awake"], false);

  auto logind = start_logind(system, dir.path);
  ASSERT_TRUE(logind->ready());
  EXPECT_TRUE(within(kAnswerLimit, [&] { return capabilities()->can_keep_awake; }));
  EXPECT_TRUE(within(kAnswerLimit, [&] { return helper_state() == "not_needed"; }));
  snap = settings::snapshot(app);
  EXPECT_EQ(snap["can_keep_awake"], true);
  EXPECT_EQ(snap["lid_close_helper"]["state"], "not_needed");

  logind->stop();
  EXPECT_TRUE(within(kAnswerLimit, [&] { return !capabilities()->can_keep_awake; }));
  EXPECT_TRUE(within(kAnswerLimit, [&] { return helper_state() == "error"; }));
}

void write_exec(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_TRUE(files::write_atomic(p, text, 0755).has_value());
}

// The package's /usr/bin/orvanta (a link to the agent's CLI) is the CLI installed; another program there, or
// another orvanta first on PATH, is not.
TEST_F(LinuxCore, TheCliCardKnowsThePackagesOwnCommand) {
  auto cli = dir.path / "resources" / "cli" / "orvanta";
  write_exec(cli, "#!/bin/sh\n");
  std::filesystem::path packaged = *services->packaged_cli_path();
  std::filesystem::create_directories(packaged.parent_path());
  auto shell = dir.path / "login-shell";
  ScopedEnv shell_env{"SHELL", shell.string()};
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string found;
    const char* state;
    bool by_package;
  };
  const Case cases[] = {
      {"the package's link", [&] { std::filesystem::create_symlink(cli, packaged); }, packaged.string(),
       "installed", true},
      {"a shim of ours naming the CLI", [&] { write_exec(packaged, cli_install::shim_text(cli.string())); },
       packaged.string(), "installed", true},
      {"another program there", [&] { write_exec(packaged, "#!/bin/sh\necho other\n"); }, packaged.string(),
       "foreign", false},
      {"a link to another CLI", [&] { std::filesystem::create_symlink("/bin/true", packaged); },
       packaged.string(), "foreign", false},
      {"another orvanta first on PATH", [&] { std::filesystem::create_symlink(cli, packaged); },
       "/opt/bin/orvanta", "foreign", false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(packaged);
    c.arrange();
    write_exec(shell, "#!/bin/sh\necho '" + c.found + "'\n");
    auto status = cli_install::settings_cli_status(app);
    EXPECT_EQ(status.state, c.state) << c.what;
    EXPECT_EQ(status.packaged, c.by_package) << c.what;
    EXPECT_EQ(status.resolved_on_path, c.found) << c.what;
    EXPECT_EQ(cli_install::to_json(status)["packaged"], c.by_package) << c.what;
  }
}

}  // namespace
}  // namespace orvanta
