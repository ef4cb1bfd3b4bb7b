// The push channel: its topic, URL and frames; the channel against a scripted Realtime endpoint (join,
// heartbeats, nudges, drops and rejoins); and the agent's workers with it, the command loop polling at once
// on a nudge, every 2 s again when the channel is gone, and never more often than its gap under a flood.
#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include <atomic>
#include <thread>

#include "cloud/digest.h"
#include "cloud/fake_realtime.h"
#include "cloud/realtime.h"
#include "fake_backend.h"
#include "fixture.h"
#include "link/pairing.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::FakeRealtime;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::rpc_path;
using testing::ScopedEnv;
using testing::TestAgent;

// The backend derives the topic from the token's digest (backend/migrations, devbackend): the same text.
TEST(RealtimeTopic, IsTheDigestOfTheTokensDigest) {
  EXPECT_EQ(realtime::topic_for("tok-secret"),
            "device:960921033c05e936cbaf6d3ff2252c43b91698ea598b98f12ab375e329e70ead");
  EXPECT_NE(realtime::topic_for("tok-secret"), realtime::topic_for("tok-secreT"));
}

TEST(RealtimeUrl, CarriesTheKeyOnlyWhereItMust) {
  const struct {
    const char* base;
    const char* key;
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://p.example//", "a+b/c=", "wss://p.example/realtime/v1/websocket?apikey=a%2Bb%2Fc%3D&vsn=1.0.0",
       "wss://p.example/realtime/v1/websocket"},
      {"http://127.0.0.1:54321", "k", "ws://127.0.0.1:54321/realtime/v1/websocket?apikey=k&vsn=1.0.0",
       "ws://127.0.0.1:54321/realtime/v1/websocket"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(realtime::websocket_url(c.base, c.key), c.url);
    EXPECT_EQ(realtime::log_url(c.base), c.shown);
  }
}

TEST(RealtimeFrames, JoinHeartbeatAndWhatComesBack) {
  json join = json::parse(realtime::join_frame("device:abc", "7"));
  EXPECT_EQ(join["topic"], "realtime:device:abc");
  EXPECT_EQ(join["event"], "phx_join");
  EXPECT_EQ(join["ref"], "7");
  EXPECT_EQ(join["join_ref"], "7");
  EXPECT_EQ(join["payload"]["config"]["private"], false);
  EXPECT_EQ(join["payload"]["config"]["broadcast"]["self"], false);
  EXPECT_EQ(json::parse(realtime::heartbeat_frame("8")),
            (json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", "8"}}));

  const struct {
    const char* text;
    std::optional<realtime::Frame> frame;
  } cases[] = {
      {R"({"topic":"realtime:t","event":"phx_reply","payload":{"status":"ok","response":{}},"ref":"1"})",
       realtime::Frame{"realtime:t", "phx_reply", "1", "ok", ""}},
      {R"({"topic":"realtime:t","event":"broadcast","payload":{"type":"broadcast","event":"commands","payload":{}},"ref":null})",
       realtime::Frame{"realtime:t", "broadcast", "", "", "commands"}},
      {R"({"topic":"realtime:t","event":"phx_error","payload":{},"ref":"1"})",
       realtime::Frame{"realtime:t", "phx_error", "1", "", ""}},
      {R"(["1","1","realtime:t","phx_reply",{}])", std::nullopt},  // vsn 2.0.0's arrays are not ours
      {"not json", std::nullopt},
      {R"({"event":"broadcast"})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = realtime::parse_frame(c.text);
    ASSERT_EQ(f.has_value(), c.frame.has_value()) << c.text;
    if (!f) continue;
    EXPECT_EQ(f->topic, c.frame->topic) << c.text;
    EXPECT_EQ(f->event, c.frame->event) << c.text;
    EXPECT_EQ(f->ref, c.frame->ref) << c.text;
    EXPECT_EQ(f->status, c.frame->status) << c.text;
    EXPECT_EQ(f->broadcast_event, c.frame->broadcast_event) << c.text;
  }
}

// A channel on a loop thread of its own, as the agent runs it, with its events counted.
struct ChannelRun {
  std::atomic<int> joined{0}, lost{0}, commands{0}, device{0};
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread thread;

  ChannelRun(const std::string& base, const std::string& key, realtime::Timing timing) {
    thread = std::thread([this, base, key, timing] {
      g_main_context_push_thread_default(context);
      {
        realtime::Channel channel(realtime::websocket_url(base, key), realtime::log_url(base),
                                  realtime::topic_for("tok-secret"),
                                  realtime::Events{[this] { ++joined; }, [this] { ++lost; },
                                                   [this] { ++commands; }, [this] { ++device; }},
                                  timing);
        channel.start();
        g_main_loop_run(loop);
      }
      // The closed connection's last callbacks.
      for (int i = 0; i < 20; ++i) {
        while (g_main_context_pending(context)) g_main_context_iteration(context, FALSE);
        std::this_thread::sleep_for(5ms);
      }
      g_main_context_pop_thread_default(context);
    });
  }
  ~ChannelRun() {
    g_main_context_invoke(
        context,
        [](gpointer l) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(l));
          return G_SOURCE_REMOVE;
        },
        loop);
    thread.join();
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
  for (auto deadline = std::chrono::steady_clock::now() + timeout;
       std::chrono::steady_clock::now() < deadline;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

realtime::Timing fast_channel() {
  realtime::Timing t;
  t.heartbeat_every = 200ms;  // an answer slower than this (a sanitized build) would count as silence
  t.join_timeout = 1s;
  t.rejoin_unit = 20ms;
  t.rejoin_cap = 100ms;
  return t;
}

TEST(RealtimeChannel, JoinsItsTopicHeartbeatsAndReportsNudges) {
  FakeRealtime server;
  LogCapture logs;
  ChannelRun run(server.url(), "anon-key-1", fast_channel());
  ASSERT_TRUE(eventually([&] { return run.joined == 1; }));
  EXPECT_EQ(server.last_query(), "apikey=anon-key-1&vsn=1.0.0");
  auto frames = server.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0]["event"], "phx_join");
  EXPECT_EQ(frames[0]["topic"], "realtime:" + realtime::topic_for("tok-secret"));
  ASSERT_TRUE(server.wait_for([](const auto& f) {
    return std::count_if(f.begin(), f.end(), [](const json& x) { return x["topic"] == "phoenix"; }) >= 3;
  }));
  server.broadcast("commands");
  server.broadcast("device");
  server.broadcast("something_else");
  ASSERT_TRUE(eventually([&] { return run.commands == 1 && run.device == 1; }));
  EXPECT_EQ(run.lost, 0);
  for (const auto& line : logs.all()) EXPECT_EQ(line.find("anon-key-1"), std::string::npos) << line;
}

TEST(RealtimeChannel, JoinsAgainAfterADropARefusalOrASilentServer) {
  FakeRealtime server;
  LogCapture logs;
  ChannelRun run(server.url(), "k", fast_channel());
  ASSERT_TRUE(eventually([&] { return run.joined == 1; }));

  server.drop_all();
  ASSERT_TRUE(eventually([&] { return run.lost == 1 && run.joined == 2; }));

  server.set_answer_heartbeats(false);  // a connection that no longer answers is given up
  ASSERT_TRUE(eventually([&] { return run.lost == 2; }));
  server.set_refuse_joins(true);
  server.set_answer_heartbeats(true);
  int handshakes = server.handshakes();
  ASSERT_TRUE(eventually([&] { return server.handshakes() >= handshakes + 3; }));  // backs off, tries again
  EXPECT_EQ(run.joined, 2);
  server.set_refuse_joins(false);
  ASSERT_TRUE(eventually([&] { return run.joined == 3; }));
  // One line per run of failures, not one per attempt.
  size_t failures = 0;
  for (const auto& line : logs.all())
    failures += line.starts_with("realtime: ") && line.find("joining again") != std::string::npos;
  EXPECT_LE(failures, 3u);
}

// The agent's workers with the channel: the command loop, the heartbeat and the name sync against the fake
// backend, the channel against the fake Realtime endpoint.
struct WorkersTest : ::testing::Test {
  TestAgent agent;
  FakeBackend fake;
  FakeRealtime realtime;
  std::filesystem::path home = agent.dir.path / "home";
  ScopedEnv home_env{"HOME", home.string()};
  backend::SupabaseConfig config{fake.url(), "anon-key"};
  pairing::PairingRecord record{"dev-1", "tok-secret", "Studio Mac", std::nullopt,
                                "2026-12-15T09:00:00.000Z"};
  std::atomic<int> polls{0};

  WorkersTest() {
    fake.set_default(rpc_path("device_heartbeat"), {200, "true"});
    fake.set_default(rpc_path("device_self"),
                     {200, R"({"id":"dev-1","name":"Studio Mac","display_name":null})"});
    fake.set_default(rpc_path("complete_command"), {204, ""});
    fake.set_handler(rpc_path("fetch_commands"), [this](const RecordedRequest&) {
      ++polls;
      return FakeAnswer{200, "[]"};
    });
  }
  ~WorkersTest() override {
    agent.state().shutting_down.store(true);
    agent.state().commands_wake.set(std::nullopt);  // ends the command loop
    agent.state().heartbeat_wake.set(std::nullopt);
    realtime.drop_all();                 // the loop sees shutting_down when its channel is lost, and ends
    std::this_thread::sleep_for(100ms);  // lets the workers see it before the fakes go
  }

  pairing::Timing timing(std::chrono::milliseconds poll, std::chrono::milliseconds gap) {
    pairing::Timing t;
    t.commands.poll_interval = poll;
    t.pace.min_poll_gap = gap;
    t.pace.safety_interval = 60s;  // never reached within a test
    t.heartbeat.interval = 60s;
    t.name_sync.first_wait = 60s;
    t.realtime = fast_channel();
    t.realtime.rejoin_unit = 100ms;
    t.realtime_base = realtime.url();
    return t;
  }
  void start(const pairing::Timing& t) { pairing::start_background_workers(agent.app, config, record, t); }
  bool joined() {
    return eventually([&] { return agent.state().realtime_joined.load(); });
  }
};

TEST_F(WorkersTest, ANudgedCommandRunsAtOnceWhilePollsAreAMinuteApart) {
  start(timing(100ms, 100ms));
  ASSERT_TRUE(joined());
  ASSERT_TRUE(eventually([&] { return polls >= 1; }));
  std::this_thread::sleep_for(400ms);  // polls settle: the safety interval now
  const int settled = polls;
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(polls, settled) << "no 2-s polling while joined";

  fake.push(
      rpc_path("fetch_commands"),
      {200,
       R"([{"id":"c1","action":"bench_noop","payload":{},"nonce":"n1","expires_at":"2999-01-01T00:00:00Z"}])"});
  auto sent = std::chrono::steady_clock::now();
  realtime.broadcast("commands");
  ASSERT_TRUE(fake.wait_for(rpc_path("complete_command"), 1));
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
  EXPECT_EQ(fake.requests(rpc_path("complete_command")).at(0).json()["p_command_id"], "c1");
}

TEST_F(WorkersTest, ADroppedChannelBringsBackTheUsualPollThenJoinsAgain) {
  start(timing(100ms, 100ms));
  ASSERT_TRUE(joined());
  std::this_thread::sleep_for(300ms);
  int before = polls;
  realtime.drop_all();
  // Within one back-off step (100 ms, jittered) the loop polls on its usual interval again...
  ASSERT_TRUE(eventually([&] { return polls >= before + 2; }, 1s));
  // ...and once joined again it slows down.
  ASSERT_TRUE(eventually([&] { return realtime.handshakes() >= 2 && agent.state().realtime_joined.load(); }));
  std::this_thread::sleep_for(300ms);
  int rejoined = polls;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(polls, rejoined + 1);
}

TEST_F(WorkersTest, AFloodOfNudgesCostsOnePollPerGap) {
  start(timing(100ms, 300ms));
  ASSERT_TRUE(joined());
  std::this_thread::sleep_for(400ms);
  int before = polls;
  auto began = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - began < 1500ms) {
    realtime.broadcast("commands");
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(350ms);
  int during = polls - before;
  EXPECT_GE(during, 3);  // the nudges do make it poll
  EXPECT_LE(during, 7);  // 1.85 s / 300 ms, and one at the start
}

TEST_F(WorkersTest, ADeviceNudgeRunsTheNameSyncAndTheHeartbeat) {
  start(timing(100ms, 100ms));
  ASSERT_TRUE(joined());
  ASSERT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1));
  size_t beats = fake.count(rpc_path("device_heartbeat"));
  EXPECT_EQ(fake.count(rpc_path("device_self")), 0u);  // its first wait is a minute here
  realtime.broadcast("device");
  ASSERT_TRUE(fake.wait_for(rpc_path("device_self"), 1));
  ASSERT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), beats + 1));
}

TEST_F(WorkersTest, TheChannelIsOffWithOrvantaRealtimeZero) {
  ScopedEnv off{"ORVANTA_REALTIME", "0"};
  start(timing(100ms, 100ms));
  ASSERT_TRUE(eventually([&] { return polls >= 4; }, 2s));  // the usual interval
  EXPECT_EQ(realtime.handshakes(), 0);
  EXPECT_FALSE(agent.state().realtime_joined.load());
}

}  // namespace
}  // namespace orvanta
