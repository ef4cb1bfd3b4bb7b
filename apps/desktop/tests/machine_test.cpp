// Lock, sleep and media with the recording pmset/killall and the frameworks absent, as on every Linux
// machine.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "events.h"
#include "fakes/command_harness.h"
#include "machine.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

TEST(AssertionWalk, LogsWhatIsListedAfterTheOwningProcessHeader) {
  struct Case {
    const char* name;
    std::string output;
    Lines lines;
  } cases[] = {
      {"listed",
       "Assertion status system-wide:\n   PreventUserIdleSystemSleep    1\nListed by owning process:\n"
       "   pid 312(caffeinate): [0x0001] PreventUserIdleSystemSleep\r\n\tpid 99(coreaudiod): PreventSleep  \n"
       "   \n   pid 7(powerd): [0x0003] UserIsActive\n",
       {"active assertions before sleep:", "  pid 312(caffeinate): [0x0001] PreventUserIdleSystemSleep",
        "  pid 99(coreaudiod): PreventSleep", "  pid 7(powerd): [0x0003] UserIsActive"}},
      {"no header", "Assertion status system-wide:\n   PreventUserIdleSystemSleep    1\n", {}},
      {"header only", "Listed by owning process:\n\n  \n", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assertion_log_lines(c.output), c.lines) << c.name;
}

class MachineTest : public ::testing::Test, public CommandHarness {
 protected:
  Lines event_log() const {
    std::ifstream in(agent.data_dir() / "events.log");
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Keeps just the name and first argument, so "pmset -g assertions" shows up as "pmset -g".
  Lines tool_order() const {
    Lines names;
    for (const auto& call : tools.all_calls())
      names.push_back(call.at(0) + (call.size() > 1 ? " " + call[1] : ""));
    return names;
  }
};

TEST_F(MachineTest, LockSleepWritesItsEventBeforeAnythingElse) {
  // What the event log held at the moment the lock was attempted.
  auto at_lock = std::make_shared<std::optional<size_t>>();
  auto log_file = agent.data_dir() / "events.log";
  set_log_sink([this, at_lock, log_file, lines = logs.lines, m = logs.mutex](std::string_view line) {
    if (line.starts_with("dlopen(login.framework) failed: ") && !*at_lock) {
      std::ifstream in(log_file);
      *at_lock = static_cast<size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
      EXPECT_TRUE(tools.all_calls().empty());
    }
    std::lock_guard lock(*m);
    lines->emplace_back(line);
  });
  auto started = std::chrono::steady_clock::now();
  lock_sleep(agent.app, 100ms);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  EXPECT_EQ(*at_lock, std::optional<size_t>(1));
  auto written = event_log();
  ASSERT_EQ(written.size(), 1u);
  auto event = events::parse_line(written[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, "lock_sleep");
  EXPECT_EQ(event->phase, events::Phase::Started);
  EXPECT_FALSE(event->via);
  EXPECT_EQ(event->ts, "2026-12-15T09:00:00.000Z");
  EXPECT_EQ(tool_order(), (Lines{"killall caffeinate", "pmset -g", "pmset sleepnow"}));
  EXPECT_TRUE(logs.contains("pmset sleepnow: exit status: 0"));
}

TEST_F(MachineTest, SleepEndsKeepAwakeFirstAndLogsTheAssertions) {
  tools.set_stdout("pmset", "Listed by owning process:\n  pid 1(x): PreventSystemSleep\n");
  ASSERT_TRUE(start_keep_awake_for(agent.app, 600, false));
  ASSERT_TRUE(eventually([&] { return tools.calls("caffeinate").size() == 1; }));
  auto sleepnow_seen_at_stop = std::make_shared<std::optional<bool>>();
  set_usage_observer([this, sleepnow_seen_at_stop](const std::string& name, const json& props) {
    if (name != "keep_awake_stopped") return;
    EXPECT_EQ(props["reason"], "user");
    *sleepnow_seen_at_stop = !tools.calls("pmset").empty();
  });
  sleep_now(agent.app);
  EXPECT_EQ(*sleepnow_seen_at_stop, std::optional<bool>(false));
  EXPECT_FALSE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
  auto lines = logs.all();
  auto heading = std::find(lines.begin(), lines.end(), "active assertions before sleep:");
  ASSERT_NE(heading, lines.end());
  EXPECT_EQ(*(heading + 1), "  pid 1(x): PreventSystemSleep");
  EXPECT_EQ(*(heading + 2), "pmset sleepnow: exit status: 0");
}

TEST_F(MachineTest, FailuresAreLoggedAndNotRaised) {
  tools.set_exit("killall", 1);  // no caffeinate running: ignored
  tools.set_exit("pmset", 3);
  sleep_now(agent.app);
  EXPECT_TRUE(logs.contains("pmset sleepnow: exit status: 3"));

  tools.remove("pmset");
  sleep_now(agent.app);
  EXPECT_TRUE(logs.contains("failed to invoke pmset sleepnow: No such file or directory (os error 2)"));
  for (const auto& l : logs.all()) EXPECT_FALSE(l.starts_with("active assertions")) << l;
}

// The frameworks are looked up at run time; a missing library or symbol is one log line.
TEST(MachineFrameworks, MissingLibraryOrSymbolIsOneLogLine) {
  struct Case {
    const char* name;
    std::string library;
    std::string prefix;
  } cases[] = {
      {"no login framework", "", "dlopen(login.framework) failed: "},
      {"no lock symbol", "libm.so.6", "dlsym(SACLockScreenImmediate) failed: "},
      {"no MediaRemote", "", "dlopen(MediaRemote.framework) failed: "},
      {"no send symbol", "libm.so.6", "dlsym(MRMediaRemoteSendCommand) failed: "},
  };
  for (const auto& c : cases) {
    bool media = std::string(c.prefix).find("Media") != std::string::npos;
    TestAgent agent(true, [&](platform::SystemPaths& p, const std::filesystem::path&) {
      if (!c.library.empty()) (media ? p.media_remote_framework : p.login_framework) = c.library;
    });
    LogCapture logs;
    if (media) {
      EXPECT_FALSE(media_play_pause(agent.app)) << c.name;
    } else {
      lock_now(agent.app);
    }
    auto lines = logs.all();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
  }
}

}  // namespace
}  // namespace orvanta::testing
