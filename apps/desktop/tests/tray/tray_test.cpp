#include <gtest/gtest.h>

#include "agent.h"
#include "app/events.h"
#include "app/opener.h"
#include "app/status.h"
#include "app/tray_view.h"
#include "base/wake.h"
#include "cloud/analytics.h"
#include "fixture.h"
#include "tray/menu.h"
#include "tray/tick.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::LogCapture;
using testing::TestAgent;

TEST(FormatKeepAwakeRemaining, Table) {
  struct Case {
    uint64_t secs;
    bool show_seconds;
    const char* text;
  };
  const Case cases[] = {
      {3725, true, "1:02:05"}, {65, true, "1:05"},        {0, true, "0:00"},       {90000, true, "25:00:00"},
      {3599, true, "59:59"},   {3600, true, "1:00:00"},   {3725, false, "1h 02m"}, {59, false, "<1m"},
      {0, false, "<1m"},       {60, false, "1m"},         {125, false, "2m"},      {3600, false, "1h 00m"},
      {3900, false, "1h 05m"}, {90000, false, "25h 00m"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_keep_awake_remaining(c.secs, c.show_seconds), c.text) << c.secs << " " << c.show_seconds;
}

TEST(DeriveTrayTitle, Table) {
  using O = std::optional<seconds>;
  struct Case {
    O keep_awake;
    bool show_seconds;
    O pending;
    bool degraded;
    std::optional<std::string> title;
  };
  const Case cases[] = {
      {std::nullopt, false, std::nullopt, false, std::nullopt},
      {std::nullopt, false, std::nullopt, true, "🔴"},
      {std::nullopt, false, seconds(90), false, "1:30"},
      {std::nullopt, false, seconds(3700), false, "61:40"},  // minutes are not capped
      {seconds(3725), false, std::nullopt, false, "1h 02m"},
      {seconds(3725), true, std::nullopt, true, "🔴 1:02:05"},
      {seconds(3725), true, seconds(5), false, "0:05"},  // pending wins
      {seconds(59), false, seconds(0), true, "🔴 0:00"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(derive_tray_title(c.keep_awake, c.show_seconds, c.pending, c.degraded), c.title);
}

TEST(DeriveConnState, FreshnessAndFailures) {
  struct Case {
    bool paired;
    std::optional<milliseconds> since_ok;
    uint32_t failures;
    ConnState expected;
  };
  const Case cases[] = {
      {false, milliseconds(1000), 0, ConnState::Pairing},
      {true, std::nullopt, 0, ConnState::Offline},
      {true, milliseconds(75'000), 1, ConnState::Online},
      {true, milliseconds(75'500), 0, ConnState::Offline},
      {true, milliseconds(10'000), 2, ConnState::Reconnecting},
      {true, milliseconds(10'000), 0, ConnState::Online},
      {true, milliseconds(75'001), 5, ConnState::Offline},
  };
  for (const auto& c : cases) {
    TestAgent agent;
    auto& st = agent.state();
    if (c.paired) st.server.set(ServerCtx{"http://127.0.0.1:1", "key", "token"});
    if (c.since_ok) st.last_heartbeat_ok.set(agent.app->clock().mono() - *c.since_ok);
    st.heartbeat_failures.set(c.failures);
    EXPECT_EQ(status::derive_conn_state(agent.app), c.expected) << c.paired << " " << c.failures;
  }
}

TEST(TrayMenu, TwentyItemsInOrderWithInitialStates) {
  auto menu = tray_menu();
  ASSERT_EQ(menu.size(), 25u);
  std::vector<std::string> ids;
  int separators = 0;
  for (const auto& e : menu) {
    if (e.separator) {
      ++separators;
      ids.push_back("-");
    } else {
      ids.push_back(e.id);
    }
  }
  EXPECT_EQ(separators, 5);
  const std::vector<std::string> expected = {"status",
                                             "remote_status",
                                             "keep_awake_status",
                                             "pending_status",
                                             "-",
                                             "start_keep_awake_30",
                                             "start_keep_awake_60",
                                             "start_keep_awake_120",
                                             "start_keep_awake_custom",
                                             "stop_keep_awake",
                                             "-",
                                             "lock_now",
                                             "sleep_now",
                                             "lock_sleep",
                                             "media_play_pause",
                                             "-",
                                             "cancel_pending",
                                             "toggle_remote",
                                             "open_dashboard",
                                             "-",
                                             "settings",
                                             "diagnostics",
                                             "check_updates",
                                             "-",
                                             "quit"};
  EXPECT_EQ(ids, expected);
  for (const auto& e : menu) {
    bool disabled_at_start = e.id == "status" || e.id == "remote_status" || e.id == "keep_awake_status" ||
                             e.id == "pending_status" || e.id == "stop_keep_awake" ||
                             e.id == "cancel_pending";
    if (!e.separator) {
      EXPECT_EQ(e.enabled, !disabled_at_start) << e.id;
    }
  }
  EXPECT_EQ(menu[8].text, "Keep Awake (Custom)…");
  EXPECT_EQ(menu[24].text, "Quit Orvanta");
}

TEST(Tick, PendingLockSleepCountdown) {
  TestAgent agent;
  agent.state().pending.set(
      PendingAction{"cmd-1", "lock_sleep", "n-1", agent.app->clock().mono() + seconds(90)});
  agent.state().keep_awake_show_seconds.set(false);
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("pending_status").text, "Pending: Lock + Sleep in 1:30");
  EXPECT_EQ(agent.menu_item("cancel_pending").text, "Cancel Pending Action (1:30)");
  EXPECT_TRUE(agent.menu_item("cancel_pending").enabled);
  // Every probe fails on this machine, so the title carries the degraded mark.
  EXPECT_EQ(agent.tray().title, "🔴 1:30");
}

// Most seconds change nothing the tray shows: the tick then hands the main thread nothing.
TEST(Tick, AnUnchangedTrayIsNotShownAgain) {
  TestAgent agent;
  tick(agent.app);
  agent.tray();
  const uint64_t shown = agent.shell->tray().shows;
  for (int i = 0; i < 3; ++i) tick(agent.app);
  agent.tray();
  EXPECT_EQ(agent.shell->tray().shows, shown);
  // A change is shown at the next tick, and a counting title changes every second.
  agent.state().remote_enabled.set(false);
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("toggle_remote").text, "Enable Remote Commands");
  EXPECT_EQ(agent.shell->tray().shows, shown + 1);
  agent.state().pending.set(PendingAction{"cmd-1", "lock", "n-1", agent.app->clock().mono() + seconds(90)});
  tick(agent.app);
  agent.tray();
  const uint64_t counting = agent.shell->tray().shows;
  agent.fake_clock->advance(seconds(1));
  tick(agent.app);
  EXPECT_EQ(agent.tray().title, "🔴 1:29");
  EXPECT_EQ(agent.shell->tray().shows, counting + 1);
}

TEST(Tick, PendingLabels) {
  const std::pair<const char*, const char*> cases[] = {
      {"lock_sleep", "Lock + Sleep"}, {"sleep", "Sleep"}, {"lock", "Lock"}, {"volume_up", "volume_up"}};
  for (auto [action, label] : cases) EXPECT_EQ(pending_action_label(action), label);
}

TEST(Tick, RemoteSwitchDrivesItems) {
  TestAgent agent;
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(tx);
  LogCapture logs;
  toggle_remote_enabled(agent.app);
  EXPECT_TRUE(logs.contains("tray: remote_enabled toggled to false"));
  EXPECT_EQ(rx.drain(), 1u);  // the heartbeat runs at once
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("remote_status").text, "Remote Commands: Disabled");
  EXPECT_EQ(agent.menu_item("toggle_remote").text, "Enable Remote Commands");
  for (const char* id : {"lock_now", "sleep_now", "lock_sleep"})
    EXPECT_FALSE(agent.menu_item(id).enabled) << id;
  EXPECT_TRUE(agent.menu_item("media_play_pause").enabled);
  toggle_remote_enabled(agent.app);
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("remote_status").text, "Remote Commands: Enabled");
  EXPECT_TRUE(agent.menu_item("lock_now").enabled);
}

TEST(Tick, StatusLineFollowsStateAndPairingText) {
  TestAgent agent;
  set_pairing_status(agent.app, "Code: 123456");
  EXPECT_EQ(agent.menu_item("status").text, "Code: 123456");  // at once, before any tick
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("status").text, "Code: 123456");
  agent.state().server.set(ServerCtx{"u", "k", "t"});
  agent.state().last_heartbeat_ok.set(agent.app->clock().mono());
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("status").text, "Status: Online");
  EXPECT_EQ(agent.tray().tooltip, "Orvanta — Online");
}

// The wake-gap cases: what the tick prints and whether it reconciles and wakes the loops.
TEST(Tick, WakeGapDetection) {
  struct Case {
    milliseconds gap;
    bool backwards;
    std::vector<std::string> lines;
    size_t wakes;
  };
  const Case cases[] = {
      {milliseconds(1'000), false, {}, 0},
      {milliseconds(1'499), false, {}, 0},
      {milliseconds(2'013), false, {"tick gap 2.013s"}, 0},
      {milliseconds(3'000), false, {"tick gap 3.000s"}, 0},
      {milliseconds(3'001), false, {"tick gap 3.001s", "wake gap 3s: reconciled 1 pending event(s)"}, 1},
      {milliseconds(600'250),
       false,
       {"tick gap 600.250s", "wake gap 600s: reconciled 1 pending event(s)"},
       1},
      {milliseconds(50'000), true, {}, 0},
  };
  for (const auto& c : cases) {
    TestAgent agent;
    events::append(agent.app, {"id-1", "2026-12-15T09:00:00.000Z", "lock_sleep", events::Phase::Started, {}});
    auto [hb_tx, hb_rx] = wake::channel();
    auto [cmd_tx, cmd_rx] = wake::channel();
    agent.state().heartbeat_wake.set(hb_tx);
    agent.state().commands_wake.set(cmd_tx);
    if (c.backwards) {
      agent.fake_clock->advance_wall(-c.gap);
    } else {
      agent.fake_clock->advance(c.gap);
    }
    LogCapture logs;
    tick(agent.app);
    std::vector<std::string> gap_lines;
    for (const auto& l : logs.all())
      if (l.starts_with("tick gap") || l.starts_with("wake gap")) gap_lines.push_back(l);
    EXPECT_EQ(gap_lines, c.lines) << c.gap.count();
    EXPECT_EQ(hb_rx.drain(), c.wakes) << c.gap.count();
    EXPECT_EQ(cmd_rx.drain(), c.wakes) << c.gap.count();
    // A second tick one second later sees no gap.
    agent.fake_clock->advance(seconds(1));
    LogCapture again;
    tick(agent.app);
    EXPECT_TRUE(again.all().empty());
  }
}

TEST(Tick, KeepAwakeLineAndExpiryWhenChildExits) {
  TestAgent agent;
  auto child = platform::spawn("sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  agent.state().keep_awake.set(testing::session_of(std::move(*child), agent.app->clock(), seconds(3900)));
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(tx);
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("keep_awake_status").text, "Keep Awake: 1h 05m remaining");
  EXPECT_TRUE(agent.menu_item("stop_keep_awake").enabled);
  EXPECT_EQ(rx.drain(), 0u);

  // Killed from outside: the next tick ends the session.
  pid_t pid = agent.state().keep_awake.with(
      [](std::optional<KeepAwake>& s) { return static_cast<testing::ChildHold&>(*s->hold).pid(); });
  ::kill(pid, SIGKILL);
  for (int i = 0; i < 200; ++i) {  // until the kernel has it reapable
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid)
      break;
    std::this_thread::sleep_for(milliseconds(5));
  }
  std::vector<nlohmann::json> stopped;
  analytics::set_usage_observer([&](const std::string& event, const nlohmann::json& props) {
    if (event == "keep_awake_stopped") stopped.push_back(props);
  });
  agent.fake_clock->advance(seconds(1));
  tick(agent.app);
  analytics::set_usage_observer({});
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0]["reason"], "timer");
  EXPECT_EQ(stopped[0]["lid_closed"], false);
  EXPECT_EQ(stopped[0]["duration_secs"], 1);
  EXPECT_FALSE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
  EXPECT_EQ(agent.menu_item("keep_awake_status").text, "Keep Awake: off");
  EXPECT_FALSE(agent.menu_item("stop_keep_awake").enabled);
  EXPECT_EQ(rx.drain(), 1u);
}

TEST(Tick, KeepAwakeEndsAtDeadline) {
  TestAgent agent;
  auto child = platform::spawn("sleep", {"30"});
  ASSERT_TRUE(child.has_value());
  pid_t pid = child->pid();
  agent.state().keep_awake.set(testing::session_of(std::move(*child), agent.app->clock(), seconds(59)));
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("keep_awake_status").text, "Keep Awake: <1m remaining");
  agent.fake_clock->advance(seconds(59));
  tick(agent.app);
  EXPECT_EQ(agent.menu_item("keep_awake_status").text, "Keep Awake: off");
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}

TEST(OpenSettingsWindow, ShowsFocusesAndCloseHides) {
  TestAgent agent;
  // A weak handle: the shell is the app's, so a strong one would keep both alive after the test.
  agent.shell->set_close_listener([weak = std::weak_ptr(agent.app)](const std::string& label) {
    auto app = weak.lock();
    return app ? on_window_close_requested(app, label) : false;
  });
  open_settings_window(agent.app);
  EXPECT_TRUE(agent.shell->window().visible);
  EXPECT_TRUE(agent.shell->window().focused);
  agent.shell->request_window_close("settings");
  agent.shell->run_pending_tasks();
  EXPECT_FALSE(agent.shell->window().visible);
  EXPECT_TRUE(agent.shell->has_window("settings"));  // hidden, not destroyed
  open_settings_window(agent.app);
  EXPECT_TRUE(agent.shell->window().visible);
}

// The main thread's queue belongs to the app's shell: work waiting there must not keep the app alive.
TEST(RefreshTray, AQueuedRefreshDoesNotKeepTheAppAlive) {
  std::weak_ptr<App> weak;
  {
    TestAgent agent;
    weak = agent.app;
    refresh_tray(agent.app);
  }
  EXPECT_TRUE(weak.expired());
}

TEST(OpenDashboard, ReportsSpawnFailureAndExitStatus) {
  TestAgent missing(true, [](testing::ServicesConfig& c, const std::filesystem::path&) {
    c.paths.open = "/nonexistent/opener";
  });
  ::setenv("ORVANTA_DASHBOARD_URL", "https://dash.test.example", 1);
  LogCapture logs;
  open_dashboard(missing.app);
  TestAgent failing(true,
                    [](testing::ServicesConfig& c, const std::filesystem::path&) { c.paths.open = "false"; });
  open_dashboard(failing.app);
  ::unsetenv("ORVANTA_DASHBOARD_URL");
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(
      lines[0],
      "open_dashboard(https://dash.test.example): open spawn failed: No such file or directory (os error 2)");
  EXPECT_EQ(lines[1], "open_dashboard(https://dash.test.example): open exited exit status: 1");
}

TEST(Probes, FixedPathsFromTheTable) {
  TestAgent agent(true, [](testing::ServicesConfig& c, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir / "bin");
    c.paths.caffeinate = (dir / "bin").string();  // exists: metadata is all the probe reads
  });
  auto caps = agent.services->capabilities();
  EXPECT_TRUE(caps.can_keep_awake);
  EXPECT_FALSE(caps.can_sleep_machine);
  EXPECT_FALSE(caps.can_lock_screen);
  EXPECT_FALSE(status::read(agent.app).degraded);  // not asked yet: nothing is claimed missing
  status::refresh_appearance(agent.app);
  EXPECT_TRUE(status::read(agent.app).degraded);
}

}  // namespace
}  // namespace orvanta
