#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "agent_process.h"
#include "base/files.h"
#include "fixture.h"

namespace orvanta {
namespace {

using testing::AgentProcess;
using testing::TempDir;

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(AgentProcess, FirstLaunchWithEmptyHomeThenSigtermQuits) {
  TempDir home;
  AgentProcess agent({"HOME=" + home.path.string(), "PATH=/usr/bin:/bin"});
  auto data = home.path / ".local" / "share" / "com.orvanta.desktop";
  ASSERT_TRUE(agent.wait_for_line([&](const std::string& l) {
    return l == "event log: " + (data / "events.log").string();
  })) << agent.text();

  auto prefs = files::read_all(data / "prefs.json");
  ASSERT_TRUE(prefs.has_value());
  EXPECT_THAT(*prefs,
              ::testing::MatchesRegex("\\{\n  \"keep_awake_show_seconds\": false,\n  \"analytics_enabled\": "
                                      "true,\n  \"analytics_id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n\\}"));
  EXPECT_EQ(mode_of(data / "prefs.json"), 0600u);
  // No XDG_RUNTIME_DIR: the launch page lives in the data directory.
  EXPECT_EQ(mode_of(data / "settings.html"), 0600u);

  // Still ticking a while later, then SIGTERM runs Quit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_FALSE(agent.wait_exit(std::chrono::milliseconds(10)).has_value());
  agent.signal(SIGTERM);
  auto status = agent.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->text(), "exit status: 0") << agent.text();
}

TEST(AgentProcess, XdgDirectoriesAreHonoured) {
  TempDir home;
  auto data_home = home.path / "xdg-data";
  auto runtime = home.path / "xdg-run";
  std::filesystem::create_directories(runtime);
  AgentProcess agent({"HOME=" + home.path.string(), "PATH=/usr/bin:/bin",
                      "XDG_DATA_HOME=" + data_home.string(), "XDG_RUNTIME_DIR=" + runtime.string()});
  ASSERT_TRUE(agent.wait_for_line([](const std::string& l) { return l.starts_with("event log: "); }))
      << agent.text();
  EXPECT_TRUE(std::filesystem::exists(data_home / "com.orvanta.desktop" / "prefs.json"));
  EXPECT_EQ(mode_of(runtime / "com.orvanta.desktop" / "settings.html"), 0600u);
  agent.signal(SIGINT);
  auto status = agent.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->success());
}

TEST(AgentProcess, Sigusr1OpensTheSettingsPage) {
  TempDir home;
  auto bin = home.path / "bin";
  std::filesystem::create_directories(bin);
  auto opened = home.path / "opened";
  // A recording xdg-open: what the agent asks to open, one argument per line.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + opened.string() + "'\n";
  ASSERT_TRUE(files::write_atomic(bin / "xdg-open", script, 0755).has_value());
  // An existing prefs file means no first-launch window, so only the signal opens the page.
  AgentProcess agent({"HOME=" + home.path.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(agent.wait_for_line([](const std::string& l) { return l.starts_with("event log: "); }));
  auto page = home.path / ".local/share/com.orvanta.desktop/settings.html";
  // The first launch opens the page by itself (not paired yet).
  for (int i = 0; i < 200 && !std::filesystem::exists(opened); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*files::read_all(opened), page.string() + "\n");
  agent.signal(SIGUSR1);
  for (int i = 0; i < 200 && files::read_all(opened)->size() < 2 * (page.string().size() + 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*files::read_all(opened), page.string() + "\n" + page.string() + "\n");
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit().has_value());
}

}  // namespace
}  // namespace orvanta
