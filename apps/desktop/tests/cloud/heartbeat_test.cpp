// the heartbeat request and its facts, back-off, strike rules, auto-unpair and the nudge.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "app/status.h"
#include "app/tray_view.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "cloud/heartbeat.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using pairing::PairingRecord;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::rpc_path;
using testing::ScopedEnv;
using testing::TestAgent;

std::string read(const std::filesystem::path& p) {
  return files::read_all(p).value_or("<unreadable>");
}

const PairingRecord kRecord{"dev-1", "tok-secret", "Studio Mac", "  Den  ", "2026-12-15T09:00:00.000Z"};
const std::string kHeartbeat = rpc_path("device_heartbeat");

struct HeartbeatTest : ::testing::Test {
  TestAgent agent;
  FakeBackend fake;
  std::filesystem::path home = agent.dir.path / "home";
  ScopedEnv home_env{"HOME", home.string()};
  backend::SupabaseConfig config{fake.url(), "anon-key"};
  heartbeat::Worker worker{config, kRecord};

  HeartbeatTest() {
    EXPECT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
    EXPECT_TRUE(pairing::save_cli_config(agent.app, config, kRecord).has_value());
  }
  std::filesystem::path record_file() const { return agent.data_dir() / "pairing.json"; }
  std::filesystem::path notice_file() const { return agent.data_dir() / "removed_notice.json"; }
  std::filesystem::path cli_file() const { return home / ".orvanta" / "config"; }

  // Answers of device_heartbeat, one per beat, in order.
  void script(std::initializer_list<FakeAnswer> answers) {
    for (const auto& a : answers) fake.push(kHeartbeat, a);
  }
  std::optional<std::chrono::milliseconds> beat(const heartbeat::Timing& timing = {}) {
    return heartbeat::step(agent.app, worker, timing);
  }
};

const FakeAnswer kTrue{200, "true"};
const FakeAnswer kFalse{200, "false"};
const FakeAnswer kError{500, "down"};

TEST(Backoff, FifteenSecondBeatsBackingOffToThirtySeconds) {
  heartbeat::Timing t;
  EXPECT_EQ(t.interval, 15s);
  EXPECT_EQ(t.restart_delay, 750ms);
  std::vector<std::chrono::milliseconds> waits;
  for (uint32_t n = 1; n <= 7; ++n)
    waits.push_back(heartbeat::backoff_wait(n, t.backoff_unit, t.backoff_cap));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 30s}));
  EXPECT_EQ(heartbeat::backoff_wait(UINT32_MAX, t.backoff_unit, t.backoff_cap), 30s);
}

TEST_F(HeartbeatTest, RequestCarriesTheFacts) {
  fake.set_default(kHeartbeat, kTrue);
  ASSERT_EQ(beat(), 15s);
  // Remote commands off and a lid-closed keep-awake session running.
  agent.state().remote_enabled.set(false);
  WallTime ends = agent.fake_clock->wall + 1h;
  agent.state().keep_awake.set(
      KeepAwake{nullptr, agent.fake_clock->mono + 1h, true, ends, agent.fake_clock->wall});
  ASSERT_EQ(beat(), 15s);
  agent.state().keep_awake.set(std::nullopt);

  auto reqs = fake.requests(kHeartbeat);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rest/v1/rpc/device_heartbeat");
  EXPECT_EQ(testing::backend_headers(reqs[0]),
            (std::vector<std::string>{"apikey: anon-key", "Authorization: Bearer anon-key",
                                      "Content-Type: application/json"}));
  EXPECT_EQ(reqs[0].body,
            R"({"p_app_version":"0.1.7","p_device_token":"tok-secret","p_keep_awake_lid_closed":false,)"
            R"("p_keep_awake_until":null,"p_remote_enabled":true})");
  EXPECT_EQ(reqs[1].body,
            R"({"p_app_version":"0.1.7","p_device_token":"tok-secret","p_keep_awake_lid_closed":true,)"
            R"("p_keep_awake_until":")" +
                timefmt::rfc3339_offset(ends) + R"(","p_remote_enabled":false})");
}

TEST_F(HeartbeatTest, AnswerParsing) {
  script({{200, "true x"}, {200, "1"}, {200, ""}, {200, " false \n"}, {401, "bad"}});
  EXPECT_EQ(heartbeat::send(config, "t", {}).error().substr(0, 24), "parse heartbeat result: ");
  EXPECT_EQ(heartbeat::send(config, "t", {}).error(),
            "parse heartbeat result: invalid type: number, expected a boolean (body: 1)");
  auto empty = heartbeat::send(config, "t", {});
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("parse heartbeat result: ") && empty.error().ends_with("(body: )"))
      << empty.error();
  EXPECT_EQ(heartbeat::send(config, "t", {}), false);
  EXPECT_EQ(heartbeat::send(config, "t", {}).error(), "HTTP 401: bad");
}

TEST_F(HeartbeatTest, BackoffSequenceThenRecovery) {
  script({kError, kError, kError, kError, kError, kError, kTrue});
  LogCapture logs;
  std::vector<std::chrono::milliseconds> waits;
  std::vector<uint32_t> stored;
  for (int i = 0; i < 7; ++i) {
    auto w = beat();
    ASSERT_TRUE(w.has_value());
    waits.push_back(*w);
    stored.push_back(agent.state().heartbeat_failures.get());
    if (i < 6) {
      EXPECT_FALSE(agent.state().last_heartbeat_ok.get().has_value());
    }
  }
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s, 15s}));
  EXPECT_EQ(stored, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 0}));
  EXPECT_EQ(agent.state().last_heartbeat_ok.get(), agent.fake_clock->mono);
  auto lines = logs.all();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "heartbeat: HTTP 500: down"), 6);
}

TEST_F(HeartbeatTest, FalseTrueFalseDoesNotUnpair) {
  script({kFalse, kTrue, kFalse});
  LogCapture logs;
  EXPECT_EQ(beat(), 15s);
  EXPECT_TRUE(worker.strike);
  EXPECT_EQ(beat(), 15s);
  EXPECT_FALSE(worker.strike);
  EXPECT_EQ(beat(), 15s);
  EXPECT_TRUE(worker.strike);
  EXPECT_FALSE(agent.state().shutting_down.load());
  EXPECT_TRUE(std::filesystem::exists(record_file()));
  EXPECT_FALSE(std::filesystem::exists(notice_file()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(agent.shell->restarts(), 0);
  auto lines = logs.all();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "heartbeat: device token not recognized (device dev-1 may have been un-paired)"),
            2);
}

TEST_F(HeartbeatTest, FalseErrorFalseUnpairsAndRestarts) {
  script({kFalse, kError, kFalse});
  heartbeat::Timing timing;
  timing.restart_delay = 300ms;
  LogCapture logs;
  EXPECT_EQ(beat(timing), 15s);
  EXPECT_EQ(beat(timing), 2s);  // the error neither arms nor disarms the strike
  EXPECT_TRUE(worker.strike);
  EXPECT_EQ(agent.state().heartbeat_failures.get(), 1u);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(beat(timing), std::nullopt);  // the worker ends

  EXPECT_TRUE(agent.state().shutting_down.load());
  EXPECT_EQ(read(notice_file()),
            "{\n  \"device_label\": \"Den\",\n  \"removed_at\": \"2026-12-15T09:00:00.000Z\"\n}");
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_FALSE(std::filesystem::exists(cli_file()));
  EXPECT_EQ(agent.shell->restarts(), 0);  // not before the delay
  agent.run_main_until([&] { return agent.shell->restarts() > 0; });
  EXPECT_EQ(agent.shell->restarts(), 1);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);

  auto lines = logs.all();
  auto at = [&](const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) - lines.begin();
  };
  auto removed = at("heartbeat: device dev-1 was removed from the dashboard — auto-unpairing");
  ASSERT_LT(removed, static_cast<long>(lines.size()));
  ASSERT_EQ(agent.services->banners().size(), 1u);
  EXPECT_EQ(agent.services->banners()[0].title, "Orvanta unpaired");
  for (const auto& l : lines) EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
}

TEST_F(HeartbeatTest, AutoUnpairWithoutRemovableRecordDoesNotRestart) {
  std::filesystem::remove(record_file());
  std::filesystem::create_directories(record_file() / "inner");
  heartbeat::Timing timing;
  timing.restart_delay = 50ms;
  LogCapture logs;
  heartbeat::auto_unpair(agent.app, kRecord, timing);
  EXPECT_TRUE(agent.state().shutting_down.load());
  EXPECT_TRUE(std::filesystem::exists(notice_file()));  // the notice is still written
  EXPECT_TRUE(
      logs.contains("heartbeat: delete_local_records failed during auto-unpair: remove pairing.json (" +
                    record_file().string() +
                    "): Is a directory (os error 21) — not relaunching (the user was still notified)"))
      << ::testing::PrintToString(logs.all());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(agent.shell->restarts(), 0);
  ASSERT_EQ(agent.services->banners().size(), 1u);  // the user is still told
  EXPECT_EQ(agent.services->banners()[0].title, "Orvanta unpaired");
}

TEST_F(HeartbeatTest, UnwritableNoticeIsLoggedAndUnpairingGoesOn) {
  std::filesystem::create_directories(notice_file() / "inner");
  heartbeat::Timing timing;
  timing.restart_delay = 10ms;
  LogCapture logs;
  heartbeat::auto_unpair(agent.app, kRecord, timing);
  EXPECT_TRUE(
      logs.contains("heartbeat: write removed_notice failed: Is a directory (os error 21) (non-fatal)"))
      << ::testing::PrintToString(logs.all());
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  // The relaunch still follows; waited for, so that it does not outlive the test's environment.
  agent.run_main_until([&] { return agent.shell->restarts() > 0; });
  EXPECT_EQ(agent.shell->restarts(), 1);
}

// The worker loop itself, on a thread of the test.
struct Running {
  std::thread thread;
  ~Running() {
    if (thread.joinable()) thread.join();
  }
};

TEST_F(HeartbeatTest, TenNudgesInABurstCauseOneExtraBeat) {
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(std::move(tx));
  // The first beat is held at the backend until the burst has been sent, so all ten wait in the channel.
  std::promise<void> burst_sent;
  auto released = burst_sent.get_future().share();
  fake.set_handler(kHeartbeat, [released](const RecordedRequest&) {
    released.wait_for(5s);
    return FakeAnswer{200, "true"};
  });
  Running running;
  running.thread = std::thread([&, rx = std::move(rx)]() mutable {
    heartbeat::run(agent.app, config, kRecord, std::move(rx));  // real timing: 15 s between beats
  });
  ASSERT_TRUE(fake.wait_for(kHeartbeat, 1, 5s));  // the first beat goes out at once
  for (int i = 0; i < 10; ++i) nudge_heartbeat(agent.app);
  burst_sent.set_value();
  ASSERT_TRUE(fake.wait_for(kHeartbeat, 2, 5s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(fake.count(kHeartbeat), 2u);
  // Closing the channel (dropping its sender) ends the worker.
  agent.state().heartbeat_wake.set(std::nullopt);
  running.thread.join();
  EXPECT_EQ(fake.count(kHeartbeat), 2u);
}

TEST_F(HeartbeatTest, NudgeCutsABackoffWaitShort) {
  fake.set_default(kHeartbeat, kError);
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(std::move(tx));
  LogCapture logs;
  Running running;
  running.thread = std::thread([&, rx = std::move(rx)]() mutable {
    heartbeat::run(agent.app, config, kRecord, std::move(rx));  // back-off 2 s after the first failure
  });
  ASSERT_TRUE(fake.wait_for(kHeartbeat, 1, 5s));
  std::this_thread::sleep_for(100ms);
  auto nudged = std::chrono::steady_clock::now();
  nudge_heartbeat(agent.app);
  ASSERT_TRUE(fake.wait_for(kHeartbeat, 2, 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - nudged, 1s);
  agent.state().shutting_down.store(true);
  nudge_heartbeat(agent.app);  // wakes it to see the flag
  running.thread.join();
  EXPECT_EQ(agent.state().heartbeat_failures.get(), 2u);
}

TEST_F(HeartbeatTest, ShuttingDownStopsTheWorkerBeforeABeat) {
  agent.state().shutting_down.store(true);
  auto [tx, rx] = wake::channel();
  heartbeat::run(agent.app, config, kRecord, std::move(rx));
  EXPECT_EQ(fake.count(kHeartbeat), 0u);
}

TEST_F(HeartbeatTest, LoopRunsAutoUnpairAfterTwoFalseAnswers) {
  fake.set_default(kHeartbeat, kFalse);
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(std::move(tx));
  heartbeat::Timing timing;
  timing.interval = 20ms;
  timing.restart_delay = 10ms;
  heartbeat::run(agent.app, config, kRecord, std::move(rx), timing);  // returns after auto-unpair
  EXPECT_EQ(fake.count(kHeartbeat), 2u);
  EXPECT_TRUE(agent.state().shutting_down.load());
  agent.run_main_until([&] { return agent.shell->restarts() > 0; });
  EXPECT_EQ(agent.shell->restarts(), 1);
}

TEST_F(HeartbeatTest, SpawnedWorkerBeatsAtOnceAndKeepsBeating) {
  fake.set_default(kHeartbeat, kTrue);
  auto [tx, rx] = wake::channel();
  agent.state().heartbeat_wake.set(std::move(tx));
  heartbeat::Timing timing;
  timing.interval = 20ms;
  heartbeat::spawn(agent.app, config, kRecord, std::move(rx), timing);
  ASSERT_TRUE(fake.wait_for(kHeartbeat, 3, 5s));
  EXPECT_TRUE(agent.state().last_heartbeat_ok.get().has_value());
  agent.state().heartbeat_wake.set(std::nullopt);  // ends the detached worker
  std::this_thread::sleep_for(100ms);
}

}  // namespace
}  // namespace orvanta
