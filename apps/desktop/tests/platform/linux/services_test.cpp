// The Linux machine services in this process, against private buses and a real PulseAudio: what the page
// is told (capabilities, the lid-closed state, notification permission, light or dark), which player gets
// play/pause as players change, how the lock waits for the locker, and the volume's failure without a server.
#include <gtest/gtest.h>

#include <csignal>
#include <future>
#include <map>

#include "base/files.h"
#include "base/log.h"
#include "platform/linux/services.h"
#include "platform/linux/session.h"
#include "platform/linux/volume.h"

namespace orvanta::platform::linux {
namespace {

using namespace std::chrono_literals;
using namespace testing::linux_session;
using testing::ScopedEnv;
using testing::TempDir;

constexpr auto kAnswerLimit = 5s;
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

struct Desktop : ::testing::Test {
  TempDir dir;
  Bus system{dir.path, "system"};
  Bus session{dir.path, "session"};
  std::optional<ScopedEnv> system_env;
  std::optional<ScopedEnv> session_env;

  void SetUp() override {
    if (auto missing = missing_tools()) GTEST_SKIP() << "needs " << *missing;
    ASSERT_TRUE(system.ready() && session.ready());
    system_env.emplace("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    session_env.emplace("DBUS_SESSION_BUS_ADDRESS", session.address());
  }

  std::unique_ptr<Services> services(std::chrono::milliseconds lock_wait = kLockWait) {
    Config c;
    c.config_home = dir.path / "config";
    c.autostart_dir = c.config_home / "autostart";
    c.executable = "/usr/bin/orvanta-desktop";
    c.volume_program = ORVANTA_VOLUME_BIN;
    c.lock_wait = lock_wait;
    return std::make_unique<Services>(c);
  }
};

TEST_F(Desktop, CapabilitiesAndTheLidClosedStateComeFromLogind) {
  {
    auto s = services();
    Capabilities none = s->capabilities();
    EXPECT_FALSE(none.can_keep_awake || none.can_lock_screen || none.can_sleep_machine);
    EXPECT_EQ(s->helper_status().state, "error");
    EXPECT_EQ(s->helper_status().detail, "systemd-logind is not reachable, so lid-closed mode cannot start.");
  }
  struct Case {
    const char* parameters;
    bool can_sleep;
  };
  for (auto [parameters, can_sleep] : {Case{"{}", true}, Case{R"({"CanSuspend": "challenge"})", false}}) {
    auto logind = start_logind(system, dir.path, parameters);
    ASSERT_TRUE(logind->ready());
    auto s = services();
    Capabilities c = s->capabilities();
    EXPECT_TRUE(c.can_keep_awake) << parameters;
    EXPECT_TRUE(c.can_lock_screen) << parameters;
    EXPECT_EQ(c.can_sleep_machine, can_sleep) << parameters;
    EXPECT_EQ(s->helper_status(), (HelperStatus{.state = "not_needed"}));
    EXPECT_EQ(s->disablesleep_active(), false);
    EXPECT_EQ(s->platform_name(), "linux");
    logind->stop();
  }
}

// logind going away (a restart) drops the inhibitor: the hold says so, and the tick ends the session.
TEST_F(Desktop, AHoldLapsesWhenLogindLetsGoOfIt) {
  auto logind = start_logind(system, dir.path);
  ASSERT_TRUE(logind->ready());
  auto s = services();
  auto hold = s->hold_awake(60, false);
  ASSERT_TRUE(hold.has_value()) << hold.error();
  EXPECT_FALSE((*hold)->lapsed());
  logind->stop();
  EXPECT_TRUE(within(kAnswerLimit, [&] { return (*hold)->lapsed(); }));
  (*hold)->release(HoldEnd::Stopped);
}

// A lock holds only once a screen locker confirms it: the session reports itself locked, or the screen saver
// is active. Without either the lock fails, after a bounded wait, with a text that says so.
TEST_F(Desktop, LockSucceedsOnlyWhenAScreenLockerConfirmsIt) {
  auto logind = start_logind(system, dir.path);
  auto screensaver = start_screensaver(session, dir.path);
  ASSERT_TRUE(logind->ready() && screensaver->ready());
  auto s = services(300ms);
  // The mock's locker answers Lock by setting LockedHint.
  EXPECT_TRUE(s->lock_screen().has_value());
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 1u);

  // No locker: logind takes the Lock and nothing reports back.
  logind->mock_call(kSessionPath, "AddMethod", "('org.freedesktop.login1.Session', 'Lock', '', '', '')");
  logind->mock_call(kSessionPath, "UpdateProperties",
                    "('org.freedesktop.login1.Session', {'LockedHint': <false>})");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(s->lock_screen(),
            Status(std::unexpected("lock: no screen locker confirmed the lock within 300 ms")));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 300ms);
  EXPECT_LT(waited, 2s);
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 2u);

  // A locker that never sets the hint but shows the screen saver's lock.
  set_screensaver_active(*screensaver, true);
  EXPECT_TRUE(s->lock_screen().has_value());
  set_screensaver_active(*screensaver, false);
  logind->mock_call(kSessionPath, "UpdateProperties",
                    "('org.freedesktop.login1.Session', {'LockedHint': <true>})");

  // Not in a session of its own (started by systemd --user, say): the user's graphical session is locked.
  logind->mock_call(
      kLogindPath, "AddMethod",
      "('org.freedesktop.login1.Manager', 'GetSessionByPID', 'u', 'o', "
      "'raise dbus.exceptions.DBusException(\"none\", name=\"org.freedesktop.login1.NoSessionForPID\")')");
  std::string user = "/org/freedesktop/login1/user/" + std::to_string(::getuid());
  logind->mock_call(user, "UpdateProperties",
                    std::string("('org.freedesktop.login1.User', {'Display': <('c1', objectpath '") +
                        kSessionPath + "')>})");
  auto locked = s->lock_screen();
  EXPECT_TRUE(locked.has_value()) << locked.error();
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 4u);
  logind->mock_call(user, "UpdateProperties",
                    "('org.freedesktop.login1.User', {'Display': <('', objectpath '/')>})");
  auto none = s->lock_screen();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().starts_with("lock: no login session to lock (")) << none.error();
}

TEST_F(Desktop, PlayPauseFollowsThePlayersActivity) {
  auto s = services();
  EXPECT_EQ(s->media_play_pause(), Status(std::unexpected("media_play_pause: no media player")));
  auto alpha = start_player(session, dir.path, "alpha", "Paused");
  auto beta = start_player(session, dir.path, "beta", "Playing");
  ASSERT_TRUE(alpha->ready() && beta->ready());
  // The one playing, and then (both paused) the one the agent just paused.
  EXPECT_TRUE(s->media_play_pause().has_value());
  EXPECT_TRUE(s->media_play_pause().has_value());
  EXPECT_EQ(beta->call_count(kMprisPath, "PlayPause"), 2u);
  EXPECT_EQ(playback_status(session, "beta"), "(<'Playing'>,)");
  // Alpha is played and paused from its own window: now it is the most recently active.
  s->media_play_pause();
  for (const char* status : {"Playing", "Paused"})
    alpha->mock_call(
        kMprisPath, "UpdateProperties",
        std::string("('org.mpris.MediaPlayer2.Player', {'PlaybackStatus': <'") + status + "'>})");
  std::this_thread::sleep_for(300ms);  // the change signal reaches the services' loop
  EXPECT_TRUE(s->media_play_pause().has_value());
  EXPECT_EQ(alpha->call_count(kMprisPath, "PlayPause"), 1u);
  EXPECT_EQ(beta->call_count(kMprisPath, "PlayPause"), 3u);
}

template <class T>
std::optional<T> answer(const std::function<void(std::function<void(T)>)>& ask) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  ask([promise](T v) { promise->set_value(v); });
  if (future.wait_for(kAnswerLimit) != std::future_status::ready) return std::nullopt;
  return future.get();
}

TEST_F(Desktop, NotificationsGoToTheSessionsNotificationService) {
  testing::LogCapture logs;
  {
    auto s = services();
    EXPECT_EQ(answer<int>([&](auto done) { s->notification_settings(done); }), 0);
    EXPECT_EQ(answer<bool>([&](auto done) { s->notification_add("id", "Lost", "banner", done); }), true);
    EXPECT_TRUE(logs.all().size() == 1 &&
                logs.all()[0].starts_with("notification: Lost — banner (not shown: "))
        << ::testing::PrintToString(logs.all());
  }
  auto service = start_notifications(session, dir.path);
  ASSERT_TRUE(service->ready());
  auto s = services();
  EXPECT_EQ(answer<int>([&](auto done) { s->notification_settings(done); }), 2);
  for (const char* body : {"done", "done", "bad \xff byte"})
    EXPECT_EQ(answer<bool>([&](auto done) { s->notification_add("id", "Backup", body, done); }), false)
        << body;
  std::string calls = service->mock_call("/org/freedesktop/Notifications", "GetMethodCalls", "('Notify',)");
  // Every banner a new one (replaces_id 0), from Orvanta, the invalid byte replaced.
  EXPECT_NE(calls.find("<'Orvanta'>, <uint32 0>, <''>, <'Backup'>, <'done'>"), std::string::npos) << calls;
  EXPECT_NE(calls.find("<'bad \xEF\xBF\xBD byte'>"), std::string::npos) << calls;
  EXPECT_EQ(service->call_count("/org/freedesktop/Notifications", "Notify"), 3u);
}

// The backend's text reaches a markup-rendering server as text, and a plain server unchanged.
TEST_F(Desktop, NotificationBodiesAreEscapedForServersThatRenderMarkup) {
  const std::string body = "<a href=\"https://x.example\">pay</a> & <img src=\"/x\">";
  for (auto [capabilities, shown] :
       {std::pair<std::string, std::string>{"",
                                            "&lt;a href=&quot;https://x.example&quot;&gt;pay&lt;/a&gt; &amp; "
                                            "&lt;img src=&quot;/x&quot;&gt;"},
        {"body actions", body}}) {
    auto service = start_notifications(session, dir.path, capabilities);
    ASSERT_TRUE(service->ready());
    auto s = services();
    EXPECT_EQ(answer<bool>([&](auto done) { s->notification_add("id", "<b>Title</b>", body, done); }), false);
    std::string calls = service->mock_call("/org/freedesktop/Notifications", "GetMethodCalls", "('Notify',)");
    EXPECT_NE(calls.find("<'<b>Title</b>'>, <'" + shown + "'>"), std::string::npos)
        << capabilities << ": " << calls;
    service->stop();
  }
}

TEST_F(Desktop, AppearanceFollowsThePortalElseGtk) {
  ASSERT_TRUE(files::create_dir_all(dir.path / "config/gtk-3.0").has_value());
  ASSERT_TRUE(files::write_atomic(dir.path / "config/gtk-3.0/settings.ini",
                                  "[Settings]\ngtk-application-prefer-dark-theme=1\n", 0644)
                  .has_value());
  EXPECT_EQ(services()->appearance(), Appearance::Dark);
  auto portal = start_portal(session, dir.path, 2);
  ASSERT_TRUE(portal->ready());
  auto s = services();
  EXPECT_EQ(s->appearance(), Appearance::Light);
  portal->mock_call(kPortalPath, "EmitSignal",
                    "('org.freedesktop.portal.Settings', 'SettingChanged', 'ssv', "
                    "[<'org.freedesktop.appearance'>, <'color-scheme'>, <<uint32 1>>])");
  EXPECT_TRUE(within(kAnswerLimit, [&] { return s->appearance() == Appearance::Dark; }));
}

// The threads of this process and their blocked signals, from /proc.
std::map<std::string, uint64_t> blocked_signals_by_thread() {
  std::map<std::string, uint64_t> out;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    auto status = files::read_all(task.path() / "status");
    if (!status) continue;
    auto at = status->find("SigBlk:\t");
    if (at == std::string::npos) continue;
    out[task.path().filename().string()] = std::stoull(status->substr(at + 8, 16), nullptr, 16);
  }
  return out;
}

// Signals are the shell's: a thread the services start takes none, even when the services are made before
// the shell has blocked them (SIGTERM there would kill the agent without its Quit).
TEST_F(Desktop, ServicesThreadsTakeNoSignals) {
  auto before = blocked_signals_by_thread();
  auto s = services();
  // Connecting to the session bus runs a job on the services' signal thread: it is past its start.
  (void)s->appearance();
  uint64_t control = 0;
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) control |= uint64_t{1} << (sig - 1);
  size_t started = 0;
  for (const auto& [tid, mask] : blocked_signals_by_thread()) {
    if (before.contains(tid)) continue;
    ++started;
    EXPECT_EQ(mask & control, control) << "thread " << tid;
  }
  EXPECT_GE(started, 1u);
}

TEST(LinuxVolume, WithoutASoundServerTheStepFails) {
  ScopedEnv server{"PULSE_SERVER", "unix:/nonexistent/orvanta/native"};
  for (auto [step, name] :
       {std::pair{VolumeStep::Up, "volume_up"}, std::pair{VolumeStep::MuteToggle, "mute_toggle"}}) {
    auto changed = volume::change(ORVANTA_VOLUME_BIN, step);
    ASSERT_FALSE(changed.has_value());
    EXPECT_TRUE(changed.error().starts_with(std::string(name) + ": no sound server (")) << changed.error();
  }
}

// The page's volume check asks the sound server for an output, as a change would.
TEST(LinuxVolume, TheProbeFindsAnOutputOnlyWhereOneAnswers) {
  {
    ScopedEnv server{"PULSE_SERVER", "unix:/nonexistent/orvanta/native"};
    auto probe = volume::output_available(ORVANTA_VOLUME_BIN);
    ASSERT_FALSE(probe.has_value());
    EXPECT_TRUE(probe.error().starts_with("no sound server (")) << probe.error();
  }
  Pulse pulse;
  ASSERT_TRUE(pulse.ready());
  ScopedEnv server{"PULSE_SERVER", pulse.server()};
  EXPECT_TRUE(volume::output_available(ORVANTA_VOLUME_BIN).has_value());
}

// The program stands beside the agent; what it cannot run, or a run that ends without its own reason, is a
// failure that says so.
TEST(LinuxVolume, AProgramMissingOrKilledIsAFailureThatSaysSo) {
  TempDir dir;
  auto program = volume::program_for(dir.path / "orvanta-desktop");
  EXPECT_EQ(program, dir.path / volume::kProgramName);
  auto missing = volume::change(program, VolumeStep::Up);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "volume_up: orvanta-volume is missing (" + program.string() + ")");
  ASSERT_TRUE(files::write_atomic(program, "#!/bin/sh\nkill -9 $$\n", 0700).has_value());
  auto killed = volume::change(program, VolumeStep::Down);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error(), "volume_down: orvanta-volume failed (signal: 9 (SIGKILL))");
}

}  // namespace
}  // namespace orvanta::platform::linux
