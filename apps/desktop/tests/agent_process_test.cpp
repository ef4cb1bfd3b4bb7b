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

// Gives 0 for a file that cannot be examined, so a missing file fails a comparison with 0600. The
// mask drops the file type bits.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

TEST(AgentProcess, FirstLaunchWithEmptyHomeThenSigtermQuits) {
  // Declared before the agent and so destroyed after it: the process is gone before its home is.
  TempDir home;
  AgentProcess agent({"HOME=" + home.path.string(), "PATH=/usr/bin:/bin"});
  auto data = home.path / ".local" / "share" / "com.orvanta.desktop";
  ASSERT_TRUE(agent.wait_for_line([&](const std::string& l) {
    return l == "event log: " + (data / "events.log").string();
  })) << agent.text();

  auto prefs = files::read_all(data / "prefs.json");
  ASSERT_TRUE(prefs.has_value());
  // The expression must match the whole file, so it pins key order, indentation and the missing
  // final newline. The fixed 4 and the [89ab] are the version and variant digits of a random UUID.
  EXPECT_THAT(*prefs,
              ::testing::MatchesRegex("\\{\n  \"keep_awake_show_seconds\": false,\n  \"analytics_enabled\": "
                                      "true,\n  \"analytics_id\": \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n\\}"));
  EXPECT_EQ(mode_of(data / "prefs.json"), 0600u);
  // No XDG_RUNTIME_DIR: the launch page lives in the data directory.
  EXPECT_EQ(mode_of(data / "settings.html"), 0600u);

  // Still ticking a while later, then SIGTERM runs Quit.
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // Here the time-out is the wanted outcome: no exit status means the agent is still running.
  EXPECT_FALSE(agent.wait_exit(std::chrono::milliseconds(10)).has_value());
  agent.signal(SIGTERM);
  auto status = agent.wait_exit();
  ASSERT_TRUE(status.has_value());
  // Status 0 shows that the signal was handled; a process killed by SIGTERM would not report a
  // normal exit.
  EXPECT_EQ(status->text(), "exit status: 0") << agent.text();
}

TEST(AgentProcess, XdgDirectoriesAreHonoured) {
  TempDir home;
  auto data_home = home.path / "xdg-data";
  auto runtime = home.path / "xdg-run";
  // Only the runtime directory is made here. The data directory does not exist yet, so finding
  // prefs.json in it shows that the agent created the path.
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
  // Needs the execute bits, and its directory comes first in PATH below, so it is found ahead of
  // an installed xdg-open.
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
  // Each record is the path plus a newline, so two openings of a 50-character path make 102 bytes.
  // The loop gives up after about two seconds and leaves the verdict to the comparison below.
  for (int i = 0; i < 200 && files::read_all(opened)->size() < 2 * (page.string().size() + 1); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(*files::read_all(opened), page.string() + "\n" + page.string() + "\n");
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit().has_value());
}

// The variables of a process's first image, NUL-separated as the kernel keeps them.
std::vector<std::string> initial_environment(pid_t pid) {
  auto text = files::read_all("/proc/" + std::to_string(pid) + "/environ");
  std::vector<std::string> out;
  if (!text) return out;
  for (size_t at = 0; at < text->size();) {
    size_t end = text->find('\0', at);
    if (end == std::string::npos) end = text->size();
    out.push_back(text->substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The run-time switches are set for the agent's own image only: the programs it starts (here xdg-open at the
// first launch) see the environment it was launched with. Started again, it keeps its name.
TEST(AgentProcess, RuntimeSwitchesStayInTheAgent) {
  struct Case {
    const char* name;
    std::vector<std::string> launched_with;
    std::vector<std::string> agent_has;
    std::string started_program_has;
  };
  const std::vector<Case> cases = {
      {"unset: started again with both",
       {},
       {"G_SLICE=always-malloc", "GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0",
        "ORVANTA_STARTED_AGAIN=G_SLICE,GLIBC_TUNABLES"},
       ""},
      {"one set by the launcher: left as it is",
       {"G_SLICE=debug-blocks"},
       {"G_SLICE=debug-blocks", "GLIBC_TUNABLES=glibc.pthread.stack_cache_size=0",
        "ORVANTA_STARTED_AGAIN=GLIBC_TUNABLES"},
       "G_SLICE=debug-blocks\n"},
      {"both set by the launcher: not started again",
       {"G_SLICE=debug-blocks", "GLIBC_TUNABLES=glibc.malloc.check=0"},
       {"G_SLICE=debug-blocks", "GLIBC_TUNABLES=glibc.malloc.check=0"},
       "GLIBC_TUNABLES=glibc.malloc.check=0\nG_SLICE=debug-blocks\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    auto bin = home.path / "bin";
    std::filesystem::create_directories(bin);
    auto seen = home.path / "seen";
    std::string script = "#!/bin/sh\nenv | grep -E '^(G_SLICE|GLIBC_TUNABLES|ORVANTA_STARTED)' | sort > '" +
                         seen.string() + ".part'\nmv '" + seen.string() + ".part' '" + seen.string() + "'\n";
    ASSERT_TRUE(files::write_atomic(bin / "xdg-open", script, 0755).has_value());
    std::vector<std::string> env = {"HOME=" + home.path.string(), "PATH=" + bin.string() + ":/usr/bin:/bin"};
    env.insert(env.end(), c.launched_with.begin(), c.launched_with.end());
    AgentProcess agent(env);
    ASSERT_TRUE(agent.wait_for_line([](const std::string& l) { return l.starts_with("event log: "); }))
        << agent.text();
    std::vector<std::string> switches;
    for (const auto& v : initial_environment(agent.pid()))
      if (v.starts_with("G_SLICE=") || v.starts_with("GLIBC_TUNABLES=") || v.starts_with("ORVANTA_STARTED"))
        switches.push_back(v);
    EXPECT_THAT(switches, ::testing::UnorderedElementsAreArray(c.agent_has));
    EXPECT_EQ(files::read_all("/proc/" + std::to_string(agent.pid()) + "/comm").value_or(""),
              "orvanta-desktop\n");
    for (int i = 0; i < 500 && !std::filesystem::exists(seen); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto child = files::read_all(seen);
    ASSERT_TRUE(child.has_value()) << agent.text();
    EXPECT_EQ(*child, c.started_program_has);
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait_exit().has_value());
  }
}

}  // namespace
}  // namespace orvanta
