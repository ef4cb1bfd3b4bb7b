// Lock, sleep and media through the macOS machine services, with the recording pmset/killall and stand-in
// frameworks (or none, as on every Linux machine).
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/events.h"
#include "cloud/analytics.h"
#include "commands/machine.h"
#include "fakes/command_harness.h"
#include "platform/macos/services.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Text before the header is dropped even when it names an assertion, as the
// PreventUserIdleSystemSleep count does. After the header, each line loses its leading spaces or
// tab and its trailing spaces or carriage return, blank lines are skipped, and the rest gain a
// two-space indent. With nothing listed the result is empty, without even the heading.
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
  for (const auto& c : cases) EXPECT_EQ(platform::macos::assertion_log_lines(c.output), c.lines) << c.name;
}

// The stand-in frameworks record their calls in the fake tools' own call list.
struct FakeFrameworks {
  ScopedEnv calls;
  ScopedEnv watch;
  FakeFrameworks(const FakeTools& tools, const std::filesystem::path& watched)
      : calls("ORVANTA_FAKE_FRAMEWORK_CALLS", (tools.bin.path / "all.calls").string()),
        watch("ORVANTA_FAKE_FRAMEWORK_WATCH", watched.string()) {}
};

// Member order matters here: the agent's configuration callback uses tools while the agent is
// being built, and frameworks needs the agent's data directory. Members are destroyed in the
// reverse order.
class MachineTest : public ::testing::Test {
 protected:
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  FakeTools tools;
  TestAgent agent{true, [this](ServicesConfig& c, const std::filesystem::path&) {
                    c.paths.pmset = tools.tool("pmset").string();
                    if (frameworks_present)
                      c.paths.login_framework = c.paths.media_remote_framework = ORVANTA_FAKE_FRAMEWORKS;
                  }};
  LogCapture logs;
  FakeFrameworks frameworks{tools, agent.data_dir() / "events.log"};
  // The destructor body runs before any member is destroyed, so a session left by a test ends
  // while the agent and its tools still exist.
  ~MachineTest() override { stop_keep_awake(agent.app); }

  // Static because the configuration callback reads it while the fixture is still being built; a
  // value set in a test body or in SetUp would come too late for the agent.
  static inline bool frameworks_present = true;

  // A log that was never created reads as no lines, since the stream fails to open and the loop
  // ends at once.
  Lines event_log() const {
    std::ifstream in(agent.data_dir() / "events.log");
    Lines lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Keeps just the name and first argument of each call, in the order recorded, so "pmset -g
  // assertions" appears as "pmset -g". Framework calls appear in the same sequence.
  Lines tool_order() const {
    Lines names;
    for (const auto& call : tools.all_calls())
      names.push_back(call.at(0) + (call.size() > 1 ? " " + call[1] : ""));
    return names;
  }
};

TEST_F(MachineTest, LockSleepWritesItsEventThenLocksPausesAndSleeps) {
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(lock_sleep(agent.app, 100ms));
  // Only the lower bound is checked, so a slow machine cannot fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

  // The lock found the started event already written.
  EXPECT_EQ(tool_order(),
            (Lines{"SACLockScreenImmediate 1", "killall caffeinate", "pmset -g", "pmset sleepnow"}));
  auto written = event_log();
  // A successful run leaves the started event alone in the log, with no completed event beside it.
  ASSERT_EQ(written.size(), 1u);
  auto event = events::parse_line(written[0]);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->action, "lock_sleep");
  EXPECT_EQ(event->phase, events::Phase::Started);
  EXPECT_FALSE(event->via);
  EXPECT_EQ(event->ts, "2026-12-15T09:00:00.000Z");
  EXPECT_TRUE(logs.contains("pmset sleepnow: exit status: 0"));
}

// Runs before the first fixture of this suite is built, which is what leaves the framework paths
// unset by the callback.
class MachineWithoutFrameworks : public MachineTest {
 protected:
  static void SetUpTestSuite() { frameworks_present = false; }
  // The flag is shared with MachineTest, so it must be put back or suites run later in the same
  // process would lose their frameworks.
  static void TearDownTestSuite() { frameworks_present = true; }
};

TEST_F(MachineWithoutFrameworks, AFailedLockNeverSleepsTheMachineUnlocked) {
  auto outcome = lock_sleep(agent.app, 10ms);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("dlopen(login.framework) failed: ")) << outcome.error();
  // Neither killall nor pmset ran: the failed lock ended the sequence before any step towards
  // sleep.
  EXPECT_TRUE(tools.all_calls().empty());
  // Started and at once completed as failed: nothing is left for a later run to close as a sleep.
  auto written = event_log();
  ASSERT_EQ(written.size(), 2u);
  auto done = events::parse_line(written[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->phase, events::Phase::Completed);
  EXPECT_EQ(done->via, std::optional<std::string>("failed"));
}

TEST_F(MachineTest, SleepEndsKeepAwakeFirstAndLogsTheAssertions) {
  tools.set_stdout("pmset", "Listed by owning process:\n  pid 1(x): PreventSystemSleep\n");
  ASSERT_TRUE(start_keep_awake_for(agent.app, 600, false));
  // The child records its call in its own time, so wait for it before asking for sleep.
  ASSERT_TRUE(eventually([&] { return tools.calls("caffeinate").size() == 1; }));
  // Three states: empty if the stop was never observed, false if it came before any pmset call,
  // true if pmset had already run.
  auto sleepnow_seen_at_stop = std::make_shared<std::optional<bool>>();
  // The observer outlives nothing of this test: a later test's worker must not reach this fixture's tools.
  struct ObserverReset {
    // A destructor also covers the early return of a failed ASSERT below.
    ~ObserverReset() { analytics::set_usage_observer({}); }
  } reset;
  analytics::set_usage_observer([this, sleepnow_seen_at_stop](const std::string& name, const json& props) {
    if (name != "keep_awake_stopped") return;
    EXPECT_EQ(props["reason"], "user");
    *sleepnow_seen_at_stop = !tools.calls("pmset").empty();
  });
  EXPECT_TRUE(sleep_now(agent.app));
  EXPECT_EQ(*sleepnow_seen_at_stop, std::optional<bool>(false));
  EXPECT_FALSE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
  auto lines = logs.all();
  auto heading = std::find(lines.begin(), lines.end(), "active assertions before sleep:");
  ASSERT_NE(heading, lines.end());
  // The assertion line and then the sleep result follow the heading directly, which shows that the
  // walk was logged before the sleep.
  EXPECT_EQ(*(heading + 1), "  pid 1(x): PreventSystemSleep");
  EXPECT_EQ(*(heading + 2), "pmset sleepnow: exit status: 0");
}

TEST_F(MachineTest, ASleepThatDidNotHappenIsAFailure) {
  tools.set_exit("killall", 1);  // no caffeinate running: ignored
  // This applies to every pmset call, the assertion listing included, yet the outcome reports only
  // the failure of sleepnow.
  tools.set_exit("pmset", 3);
  EXPECT_EQ(sleep_now(agent.app), Outcome(std::unexpected("pmset sleepnow exited exit status: 3")));
  EXPECT_TRUE(logs.contains("pmset sleepnow: exit status: 3"));

  // A tool that cannot be started differs from one that exits non-zero: the log line gains "failed
  // to invoke", while the outcome carries only the command and the system error.
  tools.remove("pmset");
  EXPECT_EQ(sleep_now(agent.app),
            Outcome(std::unexpected("pmset sleepnow: No such file or directory (os error 2)")));
  EXPECT_TRUE(logs.contains("failed to invoke pmset sleepnow: No such file or directory (os error 2)"));
  // The capture spans both attempts, so neither a failing nor a missing pmset may produce the
  // heading.
  for (const auto& l : logs.all()) EXPECT_FALSE(l.starts_with("active assertions")) << l;
}

// The frameworks are looked up at run time; a missing library or symbol is one log line.
TEST(MachineFrameworks, MissingLibraryOrSymbolIsOneLogLine) {
  struct Case {
    const char* name;
    // Empty keeps the configured path, where loading fails. libm.so.6 does load on Linux but has
    // neither symbol, so the failure moves on from dlopen to dlsym.
    std::string library;
    std::string prefix;
  } cases[] = {
      {"no login framework", "", "dlopen(login.framework) failed: "},
      {"no lock symbol", "libm.so.6", "dlsym(SACLockScreenImmediate) failed: "},
      {"no MediaRemote", "", "dlopen(MediaRemote.framework) failed: "},
      {"no send symbol", "libm.so.6", "dlsym(MRMediaRemoteSendCommand) failed: "},
  };
  for (const auto& c : cases) {
    // The expected prefix selects the command: both MediaRemote prefixes contain "Media" and both
    // login prefixes do not. A new case must keep to this.
    bool media = std::string(c.prefix).find("Media") != std::string::npos;
    TestAgent agent(true, [&](ServicesConfig& sc, const std::filesystem::path&) {
      auto& p = sc.paths;
      if (!c.library.empty()) (media ? p.media_remote_framework : p.login_framework) = c.library;
    });
    // Created after the agent, so that lines logged while building it do not count towards the
    // single line expected.
    LogCapture logs;
    auto outcome = media ? media_play_pause(agent.app) : lock_now(agent.app);
    ASSERT_FALSE(outcome) << c.name;
    auto lines = logs.all();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_TRUE(lines[0].starts_with(c.prefix)) << lines[0];
    // The command's outcome names what failed.
    EXPECT_EQ(outcome.error(), media ? "media_play_pause: MediaRemote send returned false" : lines[0]);
  }
}

TEST_F(MachineTest, MediaGoesThroughTheFrameworkAndReportsItsAnswer) {
  EXPECT_TRUE(media_play_pause(agent.app));
  ScopedEnv fails("ORVANTA_FAKE_MEDIA_FAILS", "1");
  EXPECT_EQ(media_play_pause(agent.app),
            Outcome(std::unexpected("media_play_pause: MediaRemote send returned false")));
  // The refused command was recorded as well, with the same arguments, so the second failure is
  // the framework's answer and not a failed lookup.
  EXPECT_EQ(tool_order(), (Lines{"MRMediaRemoteSendCommand 2 -1", "MRMediaRemoteSendCommand 2 -1"}));
}

}  // namespace
}  // namespace orvanta::testing
