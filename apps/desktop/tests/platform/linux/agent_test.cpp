// The built agent on a Linux desktop of its own: private system and session buses with logind (dbusmock's
// template), hostnamed, media players, a screen saver and a notification service, and a real PulseAudio on a
// null sink. Every action comes from the fake backend as a remote command; its effect is read back from the
// services, and the outcome the backend receives must match what happened.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "agent_process.h"
#include "base/files.h"
#include "fake_backend.h"
#include "platform/linux/session.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using namespace testing::linux_session;
using nlohmann::json;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::rpc_path;
using testing::TempDir;

// Reaches the agent through the record pair() writes. EveryActionHasItsEffect searches the agent's
// whole output for this exact text at the end, so it has to be a string that could not turn up
// there by chance.
constexpr const char* kToken = "devtok-linux-services-0001";
constexpr const char* kKey = "anonkey-linux-services";
constexpr auto kOutcomeLimit = 20s;
// For effects that may land after the backend already has the outcome, such as a notification, a
// released inhibitor or an expiry.
constexpr auto kEffectLimit = 3s;
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kNotificationsPath = "/org/freedesktop/Notifications";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";

// Ids must be distinct within a test: the nonce is derived from the id ("k1" gives "nonce-k1"),
// and run() looks outcomes up by id, so a reused id would be satisfied at once by the earlier
// outcome. The far expiry keeps the clock out of these tests.
json command(const std::string& id, const std::string& action, json payload = json::object()) {
  return {{"id", id},
          {"action", action},
          {"payload", std::move(payload)},
          {"nonce", "nonce-" + id},
          {"expires_at", "2099-01-01T00:00:00.000Z"}};
}

// Member order matters: the buses are built from home.path, so home comes first, and destruction
// runs in reverse, so the agent goes before the backend and the buses it talks to. A test starts
// the services it wants, calls pair() if the agent should already be paired, then start(), and
// only then run().
struct LinuxDesktop : ::testing::Test {
  TempDir home;
  Bus system{home.path, "system"};
  Bus session{home.path, "session"};
  FakeBackend fake;
  // Names a socket that nothing in this fixture creates, so volume actions find no sound server
  // unless a test stores another address here before start().
  std::string pulse_server = "unix:" + (home.path / "no-sound-server").string();
  // Null until start(). run() and the tests dereference it without a check.
  std::unique_ptr<AgentProcess> agent;

  void SetUp() override {
    if (auto missing = missing_tools()) GTEST_SKIP() << "needs " << *missing;
    ASSERT_TRUE(system.ready() && session.ready());
    std::filesystem::create_directories(home.path / "bin");
    // No browser opens for the first-launch window.
    ASSERT_TRUE(files::write_atomic(home.path / "bin/xdg-open", "#!/bin/sh\nexit 0\n", 0755).has_value());
    for (const char* rpc : {"device_heartbeat", "cancel_command"})
      fake.set_default(rpc_path(rpc), {200, "true"});
    fake.set_default(rpc_path("device_self"), {200, "null"});
    // The standing answer to a poll is an empty list, so commands arrive only when a test pushes a
    // batch.
    fake.set_default(rpc_path("fetch_commands"), {200, "[]"});
    fake.set_default(rpc_path("complete_command"), {200, ""});
    fake.set_default(rpc_path("device_offline"), {200, ""});
    // The body is itself JSON, hence the inner quotes: the agent receives a JSON string, not bare
    // text.
    fake.set_default(rpc_path("start_pairing"), {200, "\"K7-Q2\""});
    fake.set_default(rpc_path("check_pairing"), {200, "[]"});
  }

  // Has to match where the agent keeps its data under the HOME that start() passes, because pair()
  // writes here and events_log() reads here.
  std::filesystem::path data_dir() const { return home.path / ".local/share/com.orvanta.desktop"; }

  // Call before start(), so that the record is there when the agent launches. Without it the agent
  // asks the backend for a pairing code, which the two host name tests rely on.
  void pair() {
    std::filesystem::create_directories(data_dir());
    json record = {{"device_id", "dev-1"},
                   {"device_token", kToken},
                   {"device_name", "Test Laptop"},
                   {"display_name", nullptr},
                   {"paired_at", "2026-12-15T09:00:00.000Z"}};
    ASSERT_TRUE(files::write_atomic(data_dir() / "pairing.json", record.dump(2), 0600).has_value());
  }

  // The environment is copied when the process is made, so a change to pulse_server or to this
  // process's variables after this call does not reach the agent.
  void start() {
    std::filesystem::create_directories(home.path / "run");
    // The private bin directory comes first on PATH, so the xdg-open stub from SetUp is found
    // before a real one. Every service address points at the fake backend or a private bus.
    std::vector<std::string> env = {"HOME=" + home.path.string(),
                                    "XDG_RUNTIME_DIR=" + (home.path / "run").string(),
                                    "PATH=" + (home.path / "bin").string() + ":/usr/bin:/bin",
                                    "DBUS_SYSTEM_BUS_ADDRESS=" + system.address(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + session.address(),
                                    "PULSE_SERVER=" + pulse_server,
                                    "ORVANTA_SUPABASE_URL=" + fake.url(),
                                    std::string("ORVANTA_SUPABASE_ANON_KEY=") + kKey,
                                    "ORVANTA_UPDATE_MANIFEST_URL=" + fake.url() + "/manifest.json",
                                    "ORVANTA_POSTHOG_HOST=" + fake.url(),
                                    "ORVANTA_DASHBOARD_URL=" + fake.url() + "/dashboard"};
    // A sanitized build's options reach the agent too.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    agent = std::make_unique<AgentProcess>(std::move(env));
  }

  // Rebuilt from every request since the test began, so it also holds the outcomes of earlier
  // batches. If an id was reported twice, the later report replaces the earlier one.
  std::map<std::string, json> outcomes() const {
    std::map<std::string, json> out;
    for (const auto& r : fake.requests(rpc_path("complete_command")))
      out[r.json()["p_command_id"]] = r.json();
    return out;
  }

  // Queues the commands and waits until the backend has every one of their outcomes.
  std::map<std::string, json> run(const json& commands) {
    // The whole array is one answer, so a single poll delivers all the commands together, in this
    // order.
    fake.push(rpc_path("fetch_commands"), {200, commands.dump()});
    bool done = within(kOutcomeLimit, [&] {
      auto all = outcomes();
      for (const auto& c : commands)
        if (!all.contains(c["id"].get<std::string>())) return false;
      return true;
    });
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void.
    // After a timeout the caller still gets the outcomes that did arrive.
    EXPECT_TRUE(done) << agent->text();
    return outcomes();
  }

  // The ASSERT guards the at() calls below, which would throw for an id without an outcome. It
  // leaves only this helper, and the calling test goes on.
  void expect_succeeded(const std::map<std::string, json>& all, const std::vector<std::string>& ids) {
    for (const auto& id : ids) {
      ASSERT_TRUE(all.contains(id)) << id;
      EXPECT_EQ(all.at(id)["p_status"], "succeeded") << id << ": " << all.at(id).dump();
    }
  }

  // A missing log reads as empty text, so a search in it fails as an ordinary expectation.
  std::string events_log() { return files::read_all(data_dir() / "events.log").value_or(""); }
};

TEST_F(LinuxDesktop, EveryActionHasItsEffect) {
  auto logind = start_logind(system, home.path);
  auto screensaver = start_screensaver(session, home.path);
  auto notifications = start_notifications(session, home.path);
  auto paused = start_player(session, home.path, "alpha", "Paused");
  auto playing = start_player(session, home.path, "beta", "Playing");
  Pulse pulse;
  for (auto* m : {logind.get(), screensaver.get(), notifications.get(), paused.get(), playing.get()})
    ASSERT_TRUE(m->ready());
  ASSERT_TRUE(pulse.ready());
  // Must come before start(), which copies the address into the agent's environment.
  pulse_server = pulse.server();
  // The channels start apart on purpose: with equal ones, a volume step that levelled left and
  // right would go unnoticed.
  pulse.pactl({"set-sink-volume", kSinkName, "50%", "25%"});
  pair();
  start();

  auto all = run(json::array(
      {command("k1", "keep_awake_start", {{"duration_secs", 120}}), command("v1", "volume_up"),
       command("v2", "volume_down"), command("v3", "volume_down"), command("mu", "mute_toggle"),
       command("p1", "media_play_pause"),
       command("n1", "send_notification", {{"title", "Backup"}, {"body", "done"}}), command("l1", "lock")}));
  expect_succeeded(all, {"k1", "v1", "v2", "v3", "mu", "p1", "n1", "l1"});
  // The 120 seconds of k1 appear as "2m" in the reason logind lists.
  EXPECT_NE(inhibitors(system).find("('sleep:idle', 'Orvanta', 'Keep-awake session, 2m', 'block'"),
            std::string::npos)
      << inhibitors(system);
  EXPECT_EQ(screensaver->call_count(kScreenSaverPath, "Inhibit"), 1u);
  // 50 %/25 % → up 60/30 → down 50/25 → down 40/20: the balance holds.
  EXPECT_EQ(pulse.volumes(), (std::vector<int>{40, 20}));
  EXPECT_TRUE(pulse.muted());
  // Both players are on the bus, and only the one that is playing may be toggled. Its status then
  // reads Paused, while the other gets no call.
  EXPECT_EQ(playing->call_count(kMprisPath, "PlayPause"), 1u);
  EXPECT_EQ(paused->call_count(kMprisPath, "PlayPause"), 0u);
  EXPECT_EQ(playback_status(session, "beta"), "(<'Paused'>,)");
  EXPECT_TRUE(
      within(kEffectLimit, [&] { return notifications->call_count(kNotificationsPath, "Notify") == 1; }));
  // Call counts add up over the whole test, as nothing clears them here. Lock goes 1 (l1), 2
  // (ls1), 3 (d1) and stays at 3 after the cancelled d2; Suspend goes 0, 2 (s1 and ls1), 3 (d1).
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 1u);

  // A lid-closed session replaces the first; stopping ends both inhibitions; the lid is open, so no sleep.
  all = run(json::array({command("k2", "keep_awake_start", {{"duration_secs", 60}, {"lid_closed", true}})}));
  expect_succeeded(all, {"k2"});
  std::string held = inhibitors(system);
  EXPECT_NE(
      held.find("'sleep:idle:handle-lid-switch', 'Orvanta', 'Keep-awake session with the lid closed, 1m'"),
      std::string::npos)
      << held;
  // The closing quote and comma make this match only the plain session's 'sleep:idle'. The new
  // entry continues with a colon after idle, so it does not count as a leftover.
  EXPECT_EQ(held.find("'sleep:idle', "), std::string::npos) << held;
  // One UnInhibit comes from k2 replacing k1; the stop below brings the second.
  EXPECT_EQ(screensaver->call_count(kScreenSaverPath, "UnInhibit"), 1u);
  all = run(json::array({command("ks", "keep_awake_stop"), command("mu2", "mute_toggle")}));
  expect_succeeded(all, {"ks", "mu2"});
  // "([],)" is how an empty inhibitor list prints.
  EXPECT_TRUE(within(kEffectLimit, [&] { return inhibitors(system) == "([],)"; })) << inhibitors(system);
  EXPECT_EQ(screensaver->call_count(kScreenSaverPath, "UnInhibit"), 2u);
  EXPECT_FALSE(pulse.muted());
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 0u);

  // Sleep, and lock + sleep: locked first, then suspended; the event log holds the started record until the
  // wake completes it.
  all = run(json::array({command("s1", "sleep"), command("ls1", "lock_sleep")}));
  expect_succeeded(all, {"s1", "ls1"});
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 2u);
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 2u);
  EXPECT_NE(events_log().find("\"action\":\"lock_sleep\",\"phase\":\"started\""), std::string::npos)
      << events_log();

  // Delayed: it fires by itself. Delayed and cancelled: nothing happens.
  all = run(json::array({command("d1", "lock_sleep", {{"delay_secs", 1}})}));
  expect_succeeded(all, {"d1"});
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 3u);
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 3u);
  // Pushed directly instead of through run(), which would wait for an outcome of d2. None is due,
  // since the command is cancelled while it is still pending.
  fake.push(rpc_path("fetch_commands"),
            {200, json::array({command("d2", "lock_sleep", {{"delay_secs", 30}})}).dump()});
  // The cancel goes out only after the agent has reported d2 as pending; sent earlier, it might
  // find nothing to cancel.
  ASSERT_TRUE(agent->wait_for_line(
      [](const std::string& l) { return l.find("pending lock_sleep (d2)") != std::string::npos; },
      kOutcomeLimit))
      << agent->text();
  run(json::array({command("x2", "cancel_pending_lock", {{"command_id", "d2"}})}));
  EXPECT_TRUE(fake.wait_for(rpc_path("cancel_command"), 1));
  // The cancelled command is reported through cancel_command and must not also appear as
  // completed.
  EXPECT_EQ(outcomes().count("d2"), 0u);
  EXPECT_EQ(logind->call_count(kSessionPath, "Lock"), 3u);
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 3u);

  agent->signal(SIGTERM);
  // Waiting for the exit first means the token search below covers what the agent prints while
  // shutting down.
  ASSERT_TRUE(agent->wait_exit().has_value());
  EXPECT_EQ(agent->text().find(kToken), std::string::npos);
}

struct Failure {
  json command;
  std::string error;  // the outcome's text, or its beginning when it ends in "…"
};

// Sends the whole table as one batch, then checks each outcome by id, so the order in which the
// agent finishes them does not matter.
void expect_failures(LinuxDesktop& t, const std::vector<Failure>& table) {
  json commands = json::array();
  for (const auto& f : table) commands.push_back(f.command);
  auto all = t.run(commands);
  for (const auto& f : table) {
    std::string id = f.command["id"];
    ASSERT_TRUE(all.contains(id)) << id;
    EXPECT_EQ(all[id]["p_status"], "failed") << id;
    // A null p_error becomes empty text and shows up as a mismatch; get<std::string>() on null
    // would throw instead.
    std::string error = all[id]["p_error"].is_string() ? all[id]["p_error"].get<std::string>() : "";
    // The mark takes several bytes in UTF-8, so its length is measured rather than taken as 1.
    // "lock: systemd-logind is not reachable (…" thus compares everything up to and including the
    // bracket, leaving the bus's own error text open.
    if (f.error.ends_with("…"))
      EXPECT_TRUE(error.starts_with(f.error.substr(0, f.error.size() - std::string("…").size())))
          << id << ": " << error;
    else
      EXPECT_EQ(error, f.error) << id;
  }
}

TEST_F(LinuxDesktop, WithoutTheSessionsServicesEveryActionFailsWithItsReason) {
  pair();
  start();
  // lock_sleep is expected to fail with the text of its lock step, which comes before the suspend.
  expect_failures(
      *this, {
                 {command("k", "keep_awake_start"), "keep_awake_start: systemd-logind is not reachable (…"},
                 {command("kl", "keep_awake_start", {{"lid_closed", true}}),
                  "keep_awake_start: systemd-logind is not reachable (…"},
                 {command("l", "lock"), "lock: systemd-logind is not reachable (…"},
                 {command("s", "sleep"), "sleep: systemd-logind is not reachable (…"},
                 {command("ls", "lock_sleep"), "lock: systemd-logind is not reachable (…"},
                 {command("m", "media_play_pause"), "media_play_pause: no media player"},
                 {command("vu", "volume_up"), "volume_up: no sound server (…"},
                 {command("mt", "mute_toggle"), "mute_toggle: no sound server (…"},
                 {command("nf", "send_notification", {{"title", "Lost"}}),
                  "send_notification: the notification was not shown"},
             });
  // A lock + sleep that failed leaves no started record for a later wake to close as if it had slept.
  EXPECT_NE(events_log().find("\"via\":\"failed\""), std::string::npos) << events_log();
  // The banner is not lost: it reaches the agent's output with the reason it was not shown.
  fake.push(
      rpc_path("fetch_commands"),
      {200,
       json::array({command("n", "send_notification", {{"title", "Backup"}, {"body", "done"}})}).dump()});
  EXPECT_TRUE(agent->wait_for_line(
      [](const std::string& l) { return l.starts_with("notification: Backup — done (not shown: "); },
      kOutcomeLimit))
      << agent->text();
}

TEST_F(LinuxDesktop, RefusedInhibitorsAndForbiddenSuspendFailWithTheirReasons) {
  auto logind = start_logind(system, home.path, R"({"CanSuspend": "no"})");
  ASSERT_TRUE(logind->ready());
  // Has to happen before the agent asks for its first inhibitor. logind stays reachable, so the
  // errors must name a refusal and not a missing service.
  refuse_inhibitors(*logind);
  pair();
  start();
  expect_failures(
      *this, {
                 {command("k", "keep_awake_start"),
                  "keep_awake_start: systemd-logind refused the inhibitor "
                  "(org.freedesktop.DBus.Error.AccessDenied: Permission denied)"},
                 {command("kl", "keep_awake_start", {{"lid_closed", true}}),
                  "lid_closed: systemd-logind refused to hold the lid switch for this session "
                  "(org.freedesktop.DBus.Error.AccessDenied: Permission denied)"},
                 {command("s", "sleep"), "sleep: this session may not suspend the machine (CanSuspend: no)"},
             });
  // The "no" from CanSuspend has to stop the action before Suspend is called at all.
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 0u);
}

TEST_F(LinuxDesktop, LidClosedSessionEndingWithTheLidShutSuspendsUnlessDocked) {
  auto logind = start_logind(system, home.path);
  ASSERT_TRUE(logind->ready());
  pair();
  start();
  // 600 seconds outlast the test's steps, so these sessions end by a stop, a replacement or a quit
  // and not by expiry.
  json lid_session = {{"duration_secs", 600}, {"lid_closed", true}};
  struct Scenario {
    const char* what;
    bool closed;
    bool docked;
    json commands;
    size_t suspends;
  };
  // The last value is the total of Suspend calls over the scenario. With the lid shut, e1 replaced
  // by e2 and stopped by e3 must give 1, not 2: the replacement keeps the lid held, so only the
  // final end suspends. A plain session gives 0 because it had no hold on the lid.
  std::vector<Scenario> scenarios = {
      {"stopped, lid open", false, false,
       json::array({command("a1", "keep_awake_start", lid_session), command("a2", "keep_awake_stop")}), 0},
      {"stopped, lid shut", true, false,
       json::array({command("b1", "keep_awake_start", lid_session), command("b2", "keep_awake_stop")}), 1},
      {"stopped, lid shut but docked", true, true,
       json::array({command("c1", "keep_awake_start", lid_session), command("c2", "keep_awake_stop")}), 0},
      {"replaced by a plain session, lid shut", true, false,
       json::array({command("d1", "keep_awake_start", lid_session), command("d2", "keep_awake_start"),
                    command("d3", "keep_awake_stop")}),
       1},
      {"replaced by another lid-closed session, then stopped, lid shut", true, false,
       json::array({command("e1", "keep_awake_start", lid_session),
                    command("e2", "keep_awake_start", lid_session), command("e3", "keep_awake_stop")}),
       1},
      {"a plain session stopped, lid shut", true, false,
       json::array({command("f1", "keep_awake_start"), command("f2", "keep_awake_stop")}), 0},
      {"expired, lid shut", true, false,
       json::array({command("g1", "keep_awake_start", {{"duration_secs", 1}, {"lid_closed", true}})}), 1},
  };
  for (const auto& s : scenarios) {
    // Clearing the mock's record makes the count below belong to this scenario alone.
    logind->mock_call(kLogindPath, "ClearCalls", "()");
    // The lid is set before the commands, so its state is already in place when the session ends.
    set_lid(*logind, s.closed, s.docked);
    run(s.commands);
    // Expiry is the tick's, a second or two after the outcome.
    if (s.suspends > 0)
      EXPECT_TRUE(within(kEffectLimit, [&] {
        return logind->call_count(kLogindPath, "Suspend") == s.suspends;
      })) << s.what;
    else
      std::this_thread::sleep_for(200ms);
    // Checked for both branches: after the wait it catches a surplus call, and where 0 is expected
    // the 200 ms pause has given a stray Suspend time to show.
    EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), s.suspends) << s.what;
    // Also keeps the scenarios apart, as the next one starts with no inhibitor held.
    EXPECT_TRUE(within(kEffectLimit, [&] { return inhibitors(system) == "([],)"; })) << s.what;
  }
  EXPECT_TRUE(agent->wait_for_line([](const std::string& l) {
    return l == "keep_awake: lid-closed session ended with the lid shut; suspending";
  }));

  // Quit during a lid-closed session with the lid shut.
  logind->mock_call(kLogindPath, "ClearCalls", "()");
  run(json::array({command("q1", "keep_awake_start", lid_session)}));
  agent->signal(SIGTERM);
  // The count is read only after the process has ended, so a Suspend made during shutdown is
  // included.
  auto exit = agent->wait_exit();
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(logind->call_count(kLogindPath, "Suspend"), 1u) << exit->text() << agent->text();
}

TEST_F(LinuxDesktop, AKilledAgentLeavesNoInhibitorBehind) {
  auto logind = start_logind(system, home.path);
  ASSERT_TRUE(logind->ready());
  pair();
  start();
  auto all =
      run(json::array({command("k", "keep_awake_start", {{"duration_secs", 600}, {"lid_closed", true}})}));
  expect_succeeded(all, {"k"});
  // Proves the inhibitor was held before the kill; otherwise the empty list afterwards would show
  // nothing.
  ASSERT_NE(inhibitors(system).find("handle-lid-switch"), std::string::npos);
  // SIGKILL cannot be handled, so no cleanup code of the agent runs. logind ties an inhibitor to
  // an open file descriptor, which the kernel closes when the process dies.
  agent->signal(SIGKILL);
  EXPECT_TRUE(within(1s, [&] { return inhibitors(system) == "([],)"; })) << inhibitors(system);
}

std::string kernel_host_name() {
  // Zero-filled and passed with one byte less than its size, so the name stays terminated even
  // when cut short. If the call fails, the result is an empty string.
  char name[HOST_NAME_MAX + 1] = {};
  ::gethostname(name, sizeof name - 1);
  return name;
}

TEST_F(LinuxDesktop, PairsUnderTheMachinesNameAsLinux) {
  auto hostnamed = start_hostnamed(system, home.path, "Studio Laptop");
  ASSERT_TRUE(hostnamed->ready());
  // No pair() here, so the agent starts pairing by itself and sends the name and platform checked
  // below.
  start();
  ASSERT_TRUE(fake.wait_for(rpc_path("start_pairing"), 1, kOutcomeLimit)) << agent->text();
  auto body = fake.requests(rpc_path("start_pairing"))[0].json();
  EXPECT_EQ(body["p_device_name"], "Studio Laptop");
  EXPECT_EQ(body["p_platform"], "linux");
}

TEST_F(LinuxDesktop, WithoutHostnamedTheHostNameNamesTheMachine) {
  // Nothing provides hostnamed on the private system bus, so the name has to come from the kernel.
  start();
  ASSERT_TRUE(fake.wait_for(rpc_path("start_pairing"), 1, kOutcomeLimit)) << agent->text();
  auto body = fake.requests(rpc_path("start_pairing"))[0].json();
  EXPECT_EQ(body["p_device_name"], kernel_host_name());
  EXPECT_EQ(body["p_platform"], "linux");
}

}  // namespace
}  // namespace orvanta
