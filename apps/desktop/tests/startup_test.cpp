#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "agent.h"
#include "app/events.h"
#include "app/prefs.h"
#include "base/files.h"
#include "fixture.h"
#include "platform/linux/services.h"
#include "tray/menu.h"

namespace orvanta {
namespace {

using testing::LogCapture;
using testing::TempDir;
using testing::TestAgent;

TEST(Startup, FirstLaunchBuildsTrayStateAndOpensTheWindow) {
  TestAgent agent(false);
  LogCapture logs;
  startup(agent.app, false);
  auto tray = agent.shell->tray();
  ASSERT_TRUE(tray.exists);
  EXPECT_TRUE(tray.model.image_is_template);
  EXPECT_EQ(tray.model.tooltip, "Orvanta");
  EXPECT_EQ(tray.model.menu.size(), 25u);
  ASSERT_TRUE(agent.app->has_state());
  EXPECT_TRUE(agent.state().remote_enabled.get());
  // The id is read back from disk and compared with the one in memory; if startup used an id it
  // had not saved, the next launch would get a different one.
  auto saved = prefs::load(agent.app);
  ASSERT_TRUE(saved.analytics_id.has_value());
  EXPECT_EQ(agent.state().analytics_id, *saved.analytics_id);
  EXPECT_TRUE(logs.contains("event log: " + (agent.data_dir() / "events.log").string()));
  auto window = agent.shell->window();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
}

TEST(Startup, KeepsAnExistingIdAndPreferences) {
  TestAgent agent(false);
  // Saved before startup, which must load these values instead of making new ones. The two flags
  // differ, so mixing them up would fail the checks below.
  ASSERT_TRUE(prefs::save(agent.app, {true, false, "kept-id"}).has_value());
  startup(agent.app, false);
  EXPECT_EQ(agent.state().analytics_id, "kept-id");
  EXPECT_TRUE(agent.state().keep_awake_show_seconds.get());
  EXPECT_FALSE(agent.state().analytics_enabled.get());
}

TEST(Startup, UnsavableIdIsReportedAndUsedForThisRun) {
  TestAgent agent(false);
  std::filesystem::create_directories(agent.data_dir() / "prefs.json");  // cannot be replaced by a file
  LogCapture logs;
  startup(agent.app, false);
  EXPECT_EQ(agent.state().analytics_id.size(), 36u);
  bool reported = false;
  for (const auto& l : logs.all())
    reported |= l.starts_with("analytics: could not persist anonymous id at startup: ");
  EXPECT_TRUE(reported);
}

TEST(Startup, ReconcilesEventsLeftByAnEarlierRun) {
  TestAgent agent(false);
  std::filesystem::create_directories(agent.data_dir());
  // ofstream creates no directories, so the data directory must exist first. The temporary stream
  // closes at the end of this statement, which puts the line on disk before startup reads it. A
  // started event with no later phase for its id counts as pending.
  std::ofstream(agent.data_dir() / "events.log")
      << R"({"id":"A","ts":"t","action":"lock_sleep","phase":"started"})"
      << "\n";
  LogCapture logs;
  startup(agent.app, false);
  EXPECT_TRUE(logs.contains("reconciled 1 pending event(s) on startup"));
}

TEST(Quit, SetsShuttingDownAndExitsZero) {
  TestAgent agent;
  quit(agent.app);
  ASSERT_TRUE(agent.run_main_until([&] { return agent.shell->exit_code().has_value(); }));
  EXPECT_TRUE(agent.state().shutting_down.load());
  EXPECT_EQ(agent.shell->exit_code(), 0);
}

TEST(MenuDispatch, QuitAndSettingsThroughTheShell) {
  TestAgent agent;
  // A weak handle: the shell is the app's, so a strong one would keep both alive after the test.
  agent.shell->set_menu_handler([weak = std::weak_ptr(agent.app)](const std::string& id) {
    if (auto app = weak.lock()) dispatch_menu_event(app, id);
  });
  agent.shell->click_menu_item("status");  // does nothing
  agent.shell->click_menu_item("no_such_item");
  agent.shell->click_menu_item("settings");
  agent.shell->run_pending_tasks();
  EXPECT_TRUE(agent.shell->window().visible);
  EXPECT_FALSE(agent.shell->exit_code().has_value());
  agent.shell->click_menu_item("quit");
  ASSERT_TRUE(agent.run_main_until([&] { return agent.shell->exit_code().has_value(); }));
  EXPECT_EQ(agent.shell->exit_code(), 0);
}

TEST(MacosServices, LaunchAtLoginAgent) {
  TestAgent agent;
  auto& services = *agent.services;
  EXPECT_EQ(services.autostart_is_enabled(), false);
  ASSERT_TRUE(services.autostart_enable().has_value());
  EXPECT_EQ(services.autostart_is_enabled(), true);
  auto plist = files::read_all(agent.dir.path / "home/Library/LaunchAgents/com.orvanta.desktop.plist");
  ASSERT_TRUE(plist.has_value());
  // Key and value are searched as one string, so the value must sit directly under its own key.
  EXPECT_NE(plist->find("<key>Label</key>\n  <string>com.orvanta.desktop</string>"), std::string::npos);
  EXPECT_NE(plist->find("<string>" + (agent.dir.path / "bin/orvanta-desktop").string() + "</string>"),
            std::string::npos);
  EXPECT_NE(plist->find("<key>RunAtLoad</key>\n  <true/>"), std::string::npos);
  ASSERT_TRUE(services.autostart_disable().has_value());
  EXPECT_EQ(services.autostart_is_enabled(), false);
  EXPECT_TRUE(services.autostart_disable().has_value());  // already off is fine
}

TEST(LinuxServices, LaunchAtLoginEntry) {
  TempDir dir;
  platform::linux::Config config;
  config.autostart_dir = dir.path / "config/autostart";
  config.executable = dir.path / "bin/orvanta-desktop";
  platform::linux::Services shell(config);
  EXPECT_EQ(shell.autostart_is_enabled(), false);
  ASSERT_TRUE(shell.autostart_enable().has_value());
  EXPECT_EQ(shell.autostart_is_enabled(), true);
  auto entry = files::read_all(dir.path / "config/autostart/com.orvanta.desktop.desktop");
  ASSERT_TRUE(entry.has_value());
  EXPECT_NE(entry->find("Exec=\"" + (dir.path / "bin/orvanta-desktop").string() + "\" --autostart\n"),
            std::string::npos);
  EXPECT_NE(entry->find("[Desktop Entry]\nType=Application\nName=Orvanta\n"), std::string::npos);
  ASSERT_TRUE(shell.autostart_disable().has_value());
  EXPECT_EQ(shell.autostart_is_enabled(), false);
  EXPECT_TRUE(shell.autostart_disable().has_value());  // already off is fine
}

TEST(HeadlessShell, LaunchPageIsPrivateAndRedirectsToTheBridge) {
  TestAgent agent;
  ASSERT_TRUE(
      agent.shell->write_launch_page(platform::launch_page_redirect_html(4321, "abc123")).has_value());
  auto path = agent.shell->launch_page_path();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file-type bits that st_mode also carries. Owner-only access matters because
  // the page holds the token; in the URL it follows the #, a part browsers do not send to the
  // server.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(files::read_all(path)->find("http://127.0.0.1:4321/index.html#token=abc123"), std::string::npos);
}

TEST(HeadlessShell, RestartStartsANewProcessThenExits) {
  platform::HeadlessConfig config;
  config.executable = "/bin/true";
  config.opener = "";
  config.handle_signals = false;
  platform::HeadlessShell shell(config);
  shell.restart();
  EXPECT_EQ(shell.restarts(), 1);
  EXPECT_EQ(shell.exit_code(), 0);
}

// Every shell method but dispatch belongs to the main thread; the headless shell enforces it for every test.
TEST(HeadlessShellDeathTest, AShellMethodOffTheMainThreadAborts) {
  // The threadsafe style runs the test binary afresh for the death check instead of continuing in
  // a plain fork, which is unreliable once threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        TestAgent agent;
        std::thread([&] { (void)agent.shell->show_tray(initial_tray_model()); }).join();
      },
      "shell method show_tray called off the main thread");
  // dispatch is the way in from another thread.
  TestAgent agent;
  // The inner lambda refers to agent and runs on the main thread in run_pending_tasks below, so
  // agent must live until then. The count of 1 shows that dispatch queued the call and did not run
  // it on the calling thread.
  std::thread([&] {
    agent.shell->dispatch([&] { (void)agent.shell->show_tray(initial_tray_model()); });
  }).join();
  EXPECT_EQ(agent.shell->run_pending_tasks(), 1u);
}

TEST(ExitStatus, Texts) {
  // The first number is the exit code, the second the signal, which decides the text when it is
  // not zero. The extra parentheses keep the macro from splitting the braces at the comma.
  EXPECT_EQ((platform::ExitStatus{3, 0}.text()), "exit status: 3");
  EXPECT_EQ((platform::ExitStatus{0, 9}.text()), "signal: 9 (SIGKILL)");
  EXPECT_EQ((platform::ExitStatus{0, 15}.text()), "signal: 15 (SIGTERM)");
}

}  // namespace
}  // namespace orvanta
