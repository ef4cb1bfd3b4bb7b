/*
 * Drives the settings page's HTTP bridge over loopback, inside the test process, and checks both
 * the answers and the agent state behind them. BridgedAgent starts the bridge, trades the page's
 * one-time token for the bearer and only then runs the shell loop on a second thread; ipc() posts
 * commands with that bearer. PairedBridge adds a pairing record, a fake backend and recording
 * tools for commands that reach outside the process. The load tests write to raw sockets instead,
 * because they need unfinished, oversized or trickling requests that an HTTP client would not
 * send.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <thread>

#include "app/prefs.h"
#include "app/status.h"
#include "base/files.h"
#include "commands/keep_awake.h"
#include "fake_backend.h"
#include "fakes/command_harness.h"
#include "fakes/fake_tools.h"
#include "fixture.h"
#include "settings/bridge.h"
#include "settings/page.h"
#include "settings/settings.h"

namespace orvanta {
namespace {

using nlohmann::json;
using testing::LogCapture;
using testing::TestAgent;

// Trades the page address's one-time token for the session's bearer token, as the page does; the answer.
httplib::Result trade(uint16_t port, const std::string& one_time, httplib::Headers extra = {}) {
  // The one-time token travels in the Authorization header and the body stays empty. An empty
  // result means that no HTTP answer came at all; a refusal such as 401 or 403 is still a full
  // result with a status and a body.
  httplib::Client c("127.0.0.1", port);
  c.set_read_timeout(5, 0);
  extra.emplace("Authorization", "Bearer " + one_time);
  return c.Post(platform::kTokenExchangePath, extra, "", "application/json");
}

// An agent whose main loop runs on a thread of its own, with the bridge started as at launch and the page's
// one-time token traded for the bearer token.
struct BridgedAgent {
  // Declared before the thread, so it is destroyed after it: by then the destructor has joined the
  // loop, and nothing runs on the shell any more.
  TestAgent agent;
  std::thread loop;
  uint16_t port = 0;
  std::string token;  // the bearer

  // A failed step throws, because gtest's ASSERT macros cannot be used in a constructor. The tweak
  // is handed on to the agent, so a test can replace service paths before anything uses them.
  explicit BridgedAgent(
      const std::function<void(testing::ServicesConfig&, const std::filesystem::path&)>& paths_tweak = {})
      : agent(true, paths_tweak) {
    auto app = agent.app;
    // The handler keeps its own copy of the app handle instead of reaching through `this`, and
    // moves the reply on, so whoever carries out the command is the one who answers.
    auto started =
        agent.shell->start_command_bridge([app](const std::string& c, const json& a, platform::Reply reply) {
          settings::invoke(app, c, a, std::move(reply));
        });
    if (!started) throw std::runtime_error(started.error());
    port = agent.shell->bridge()->port();
    // The loop thread does not exist yet, so this trade also shows that the token exchange is
    // answered without the main loop. It spends the first one-time token; a later call of token()
    // gives the next one.
    auto traded = trade(port, agent.shell->bridge()->token());
    if (!traded || traded->status != 200) throw std::runtime_error("the one-time token was not traded");
    token = json::parse(traded->body)["token"].get<std::string>();
    // Started as the last step: if the constructor threw after this, the destructor would not run,
    // and destroying a thread that is still joinable ends the process with std::terminate.
    loop = std::thread([shell = agent.shell] { shell->run([] {}); });
  }
  // The exit is queued on the shell rather than called from this thread, and the join then waits
  // until run() has returned. Skipping the join would terminate the process when the member thread
  // is destroyed.
  ~BridgedAgent() {
    agent.shell->dispatch([shell = agent.shell] { shell->exit(0); });
    loop.join();
  }

  // Each call makes a new client with a connection of its own, so one thread can wait on a slow
  // command while another sends requests and neither queues behind the other.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(5, 0);
    return c;
  }
  // The default argument is an empty object, not an empty body, as the bridge expects a JSON
  // object even for commands that take nothing. Entries in `extra` are sent beside the bearer, for
  // example an Origin to be judged.
  httplib::Result ipc(const std::string& command, const json& args = json::object(),
                      httplib::Headers extra = {}) const {
    auto c = client();
    extra.emplace("Authorization", "Bearer " + token);
    return c.Post(("/ipc/" + command).c_str(), extra, args.dump(), "application/json");
  }
};

// Used on pages and on refusals alike, since the headers must be there whatever the status. The
// missing Access-Control-Allow-Origin matters as much as those present: without it a browser keeps
// a page of another origin from reading the answer. A failed ASSERT leaves only this helper; the
// calling test goes on.
void expect_security_headers(const httplib::Result& r) {
  ASSERT_TRUE(r);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_NE(r->get_header_value("Content-Security-Policy").find("default-src 'self'"), std::string::npos);
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(r->has_header("Access-Control-Allow-Origin"));
}

TEST(Bridge, ServesThePageDecompressedOrAsIs) {
  BridgedAgent b;
  auto plain = b.client().Get("/");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 200);
  EXPECT_NE(plain->body.find("<title>Orvanta Settings</title>"), std::string::npos);
  EXPECT_EQ(plain->get_header_value("Content-Type"), "text/html; charset=utf-8");
  expect_security_headers(plain);
  auto br = b.client().Get("/index.html", {{"Accept-Encoding", "gzip, br"}});
  ASSERT_TRUE(br);
  EXPECT_EQ(br->get_header_value("Content-Encoding"), "br");
  // The wire carries the compressed page; a client that understands br may hand back either form.
  EXPECT_LT(std::stoul(br->get_header_value("Content-Length")), plain->body.size());
  // If the client has already unpacked the body, decompressing it again yields no value and the
  // body itself is compared; otherwise the unpacked form is. Both ways must end in the same bytes
  // as the plain page.
  auto unpacked =
      platform::brotli_decompress({reinterpret_cast<const uint8_t*>(br->body.data()), br->body.size()});
  EXPECT_EQ(unpacked.value_or(br->body), plain->body);
  auto missing = b.client().Get("/assets/nope.js");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  expect_security_headers(missing);
}

TEST(Bridge, RefusesWithoutTheTokenOrFromElsewhere) {
  BridgedAgent b;
  LogCapture logs;
  std::string p = std::to_string(b.port);
  struct Case {
    const char* what;
    httplib::Headers headers;
    bool with_token;
    int status;
  };
  const Case cases[] = {
      {"no token", {}, false, 401},
      {"wrong token", {{"Authorization", "Bearer 00"}}, false, 401},
      {"token without scheme", {{"Authorization", b.token}}, false, 401},
      {"foreign host", {{"Host", "evil.example:" + p}}, true, 403},
      {"right host, wrong port", {{"Host", "127.0.0.1:1"}}, true, 403},
      {"foreign origin", {{"Origin", "http://evil.example"}}, true, 403},
      {"localhost origin, wrong port", {{"Origin", "http://localhost:1"}}, true, 403},
  };
  for (const auto& c : cases) {
    auto client = b.client();
    // The client supplies a matching Host itself when the case names none, so the token cases
    // differ from a good request in the Authorization header alone.
    httplib::Headers h = c.headers;
    if (c.with_token) h.emplace("Authorization", "Bearer " + b.token);
    // The command would switch remote control off, a change that would show. The flag is read once
    // after the loop, and a single request let through would have cleared it.
    auto r = client.Post("/ipc/settings_set_remote_enabled", h, R"({"enabled":false})", "application/json");
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    expect_security_headers(r);
    EXPECT_EQ(r->body.find(b.token), std::string::npos);
  }
  EXPECT_TRUE(b.agent.state().remote_enabled.get());  // nothing ran
  // The page needs no token, as a browser opens it before it has a bearer, but it is held to the
  // Host check all the same.
  auto page = b.client().Get("/", {{"Host", "evil.example"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 403);
  auto own_origin = b.ipc("settings_snapshot", json::object(), {{"Origin", "http://localhost:" + p}});
  ASSERT_TRUE(own_origin);
  EXPECT_EQ(own_origin->status, 200);
  for (const auto& line : logs.all()) EXPECT_EQ(line.find(b.token), std::string::npos) << line;
}

// The page's address carries a one-time token: traded once for the bearer token, then spent, so the address
// a browser keeps in its history opens nothing. The next page gets a fresh one-time token.
TEST(Bridge, ThePageAddressTokenIsTradedOnceForTheBearer) {
  BridgedAgent b;  // traded the first one-time token
  LogCapture logs;
  const auto* bridge = b.agent.shell->bridge();
  // Reading token() spends nothing; a successful trade is what replaces it. The fixture used up
  // the first token, so this is the second.
  std::string next = bridge->token();
  EXPECT_EQ(bridge->token(), next);  // the same until traded
  EXPECT_NE(next, b.token);
  std::string p = std::to_string(b.port);
  // A one-time token is no bearer, and a bearer is no one-time token.
  auto as_bearer = b.client().Post("/ipc/settings_snapshot", {{"Authorization", "Bearer " + next}}, "{}",
                                   "application/json");
  ASSERT_TRUE(as_bearer);
  EXPECT_EQ(as_bearer->status, 401);
  EXPECT_EQ(trade(b.port, b.token)->status, 401);
  // Only from our own host and origin.
  EXPECT_EQ(trade(b.port, next, {{"Origin", "http://evil.example"}})->status, 403);
  EXPECT_EQ(trade(b.port, next, {{"Host", "evil.example:" + p}})->status, 403);
  EXPECT_EQ(b.client().Get(platform::kTokenExchangePath)->status, 404);

  // The same token was offered above from a foreign origin and under a foreign host, and still it
  // trades here: a refused attempt does not spend it.
  auto traded = trade(b.port, next);
  ASSERT_TRUE(traded);
  ASSERT_EQ(traded->status, 200);
  // The second trade returns the very bearer that the fixture got from the first. There is one
  // bearer for the session, so a page opened earlier keeps working when another is opened.
  // Comparing the whole object also shows that nothing else is sent along.
  EXPECT_EQ(json::parse(traded->body), (json{{"token", b.token}}));
  // The body holds the bearer, and no-store keeps it out of the browser's cache.
  EXPECT_EQ(traded->get_header_value("Cache-Control"), "no-store");
  auto again = trade(b.port, next);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 401);
  EXPECT_EQ(again->body,
            "This settings address has been used already. Open Settings from the Orvanta menu again.");
  EXPECT_NE(bridge->token(), next);
  EXPECT_EQ(b.ipc("settings_snapshot")->status, 200);
  for (const auto& line : logs.all()) {
    EXPECT_EQ(line.find(next), std::string::npos) << line;
    EXPECT_EQ(line.find(b.token), std::string::npos) << line;
  }
}

TEST(Bridge, ArgumentsAreCheckedBeforeTheCommandRuns) {
  BridgedAgent b;
  struct Case {
    std::string command;
    json args;
    std::string error;
  };
  // The messages are compared in full, so they are part of the contract with the page. A negative
  // number and a fraction get the same message, since `secs` must be an unsigned integer. An
  // unknown command is a 400 like a bad argument, not a 404.
  const Case cases[] = {
      {"settings_set_remote_enabled", json::object(),
       "command settings_set_remote_enabled: missing argument `enabled`"},
      {"settings_set_remote_enabled",
       {{"enabled", "no"}},
       "command settings_set_remote_enabled: argument `enabled` must be a boolean"},
      {"settings_start_keep_awake",
       {{"secs", -5}},
       "command settings_start_keep_awake: argument `secs` must be an unsigned integer"},
      {"settings_start_keep_awake",
       {{"secs", 2.5}},
       "command settings_start_keep_awake: argument `secs` must be an unsigned integer"},
      {"settings_open_system_pane",
       {{"pane", 3}},
       "command settings_open_system_pane: argument `pane` must be a string"},
      {"settings_drop_tables", json::object(), "unknown command: settings_drop_tables"},
  };
  for (const auto& c : cases) {
    auto r = b.ipc(c.command, c.args);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << c.command;
    EXPECT_EQ(r->body, c.error);
  }
  // This command takes no arguments, yet `[1]` is refused: the body must be an object even where
  // nothing would be read from it.
  auto not_object = b.client().Post("/ipc/settings_snapshot", {{"Authorization", "Bearer " + b.token}}, "[1]",
                                    "application/json");
  ASSERT_TRUE(not_object);
  EXPECT_EQ(not_object->status, 400);
  EXPECT_TRUE(b.agent.state().remote_enabled.get());
}

TEST(Bridge, SnapshotOfAnUnpairedAgent) {
  BridgedAgent b;
  // As in the agent's first second: its first probes are on their way and have not answered, so the snapshot
  // starts none of its own (one that answered first would race the reading below).
  b.agent.state().probes.with([](Probes& p) {
    p.capabilities_refreshing = true;
    p.page_refreshing = true;
  });
  auto r = b.ipc("settings_snapshot");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  // ordered_json keeps the keys as the document has them, so the comparison below covers their
  // order too. The plain json type sorts its keys and would hide a change of order.
  auto s = nlohmann::ordered_json::parse(r->body);
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> expected = {"conn",
                                             "paired",
                                             "pairing_text",
                                             "remote_enabled",
                                             "autostart_enabled",
                                             "keep_awake_remaining_secs",
                                             "keep_awake_show_seconds",
                                             "analytics_enabled",
                                             "pending",
                                             "version",
                                             "platform",
                                             "data_dir",
                                             "dashboard_url",
                                             "onboarding_complete",
                                             "can_keep_awake",
                                             "can_lock_screen",
                                             "can_sleep_machine",
                                             "checking",
                                             "last_heartbeat_secs_ago",
                                             "accessibility_trusted",
                                             "notifications_authorized",
                                             "lid_close_helper",
                                             "disablesleep_active",
                                             "lid_closed_active",
                                             "removed_notice",
                                             "tray_host_present"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(s["conn"], "pairing");
  // A value that is not known is null and its key stays in place. Indexing a missing key here
  // would also give null, so it is the key list above that proves the keys were sent.
  EXPECT_TRUE(s["paired"].is_null());
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_TRUE(s["last_heartbeat_secs_ago"].is_null());
  EXPECT_TRUE(s["accessibility_trusted"].is_null());
  EXPECT_EQ(s["version"], "0.1.7");
  EXPECT_EQ(s["platform"], "macos");
  EXPECT_EQ(s["pairing_text"], "Pairing…");
  EXPECT_EQ(s["lid_close_helper"]["label"], "com.orvanta.helper");
  // Before the first probes answer, nothing is claimed missing: the page is told they are being checked.
  EXPECT_EQ(s["checking"], true);
  EXPECT_EQ(s["lid_close_helper"]["state"], "checking");
  EXPECT_TRUE(s["lid_close_helper"]["detail"].is_null());
  // The answers must be recorded by the time this returns, because the very next snapshot is
  // expected to have left the checking state.
  status::refresh_now(b.agent.app);
  auto probed = json::parse(b.ipc("settings_snapshot")->body);
  EXPECT_EQ(probed["checking"], false);
  EXPECT_NE(probed["lid_close_helper"]["state"], "checking");
}

// While the page polls, the capabilities are asked again once they are 30 s old, and not before.
TEST(Bridge, ThePagesPollAsksTheCapabilitiesAgainEveryThirtySeconds) {
  BridgedAgent b;
  auto& probes = b.agent.state().probes;
  auto asked_at = [&] { return probes.with([](Probes& p) { return p.capabilities_at; }); };
  // A snapshot may start a refresh that outlives its HTTP answer, so the time stamp can be judged
  // only once neither refresh is running.
  auto idle = [&] {
    return probes.with([](Probes& p) { return !p.capabilities_refreshing && !p.page_refreshing; });
  };
  status::refresh_now(b.agent.app);
  auto first = asked_at();
  ASSERT_TRUE(first.has_value());
  // With a maximum age of 30 s the first poll sees capabilities 29 s old and must leave the stamp
  // alone. One more second makes them exactly 30 s old, and that already counts as due.
  b.agent.fake_clock->advance(std::chrono::seconds(status::kCapabilitiesMaxAge) - std::chrono::seconds(1));
  ASSERT_EQ(b.ipc("settings_snapshot")->status, 200);
  // Waiting for idle before comparing gives a refresh that was started too early the time to
  // finish and show its new stamp.
  ASSERT_TRUE(testing::eventually(idle));
  EXPECT_EQ(asked_at(), first);
  b.agent.fake_clock->advance(std::chrono::seconds(1));
  ASSERT_EQ(b.ipc("settings_snapshot")->status, 200);
  // The fake clock is not moved after the second poll, so a refresh made for that poll carries
  // exactly the current time.
  EXPECT_TRUE(testing::eventually([&] { return asked_at() == b.agent.app->clock().mono() && idle(); }));
}

TEST(Bridge, SettersChangeStateAndPreferences) {
  BridgedAgent b;
  LogCapture logs;
  ASSERT_EQ(b.ipc("settings_set_remote_enabled", {{"enabled", false}})->status, 200);
  EXPECT_FALSE(b.agent.state().remote_enabled.get());
  EXPECT_TRUE(logs.contains("settings: remote_enabled set to false"));
  ASSERT_EQ(b.ipc("settings_set_keep_awake_show_seconds", {{"enabled", true}})->status, 200);
  EXPECT_TRUE(b.agent.state().keep_awake_show_seconds.get());
  ASSERT_EQ(b.ipc("settings_set_analytics_enabled", {{"enabled", false}})->status, 200);
  EXPECT_FALSE(b.agent.state().analytics_enabled.get());
  EXPECT_TRUE(logs.contains("settings: analytics_enabled set to false"));
  // The flags above are the live state; this looks at the stored preferences, which the setters
  // have to change as well.
  auto saved = prefs::load(b.agent.app);
  EXPECT_TRUE(saved.keep_awake_show_seconds);
  EXPECT_FALSE(saved.analytics_enabled);

  // "general" passes the argument check, being a string, and is turned down by the command itself,
  // so the message names the pane and not the argument.
  auto pane = b.ipc("settings_open_system_pane", {{"pane", "general"}});
  EXPECT_EQ(pane->status, 400);
  EXPECT_EQ(pane->body, "unknown system pane: general");

  ASSERT_EQ(b.ipc("settings_complete_onboarding")->status, 200);
  EXPECT_TRUE(settings::is_onboarding_complete(b.agent.app));
  EXPECT_TRUE(logs.contains("settings: onboarding marked complete"));

  ASSERT_EQ(b.ipc("settings_set_autostart", {{"enabled", true}})->status, 200);
  EXPECT_EQ(b.agent.services->autostart_is_enabled(), true);
  auto snap = json::parse(b.ipc("settings_snapshot")->body);
  EXPECT_EQ(snap["autostart_enabled"], true);
  EXPECT_EQ(snap["remote_enabled"], false);
}

// This checks the results, not the timing. The pairs of unequal length matter most: "abc" against
// "abcd" must not match on the shared prefix, nor the empty string against "a".
TEST(Bridge, ConstantTimeCompare) {
  EXPECT_TRUE(platform::constant_time_equal("abc", "abc"));
  EXPECT_FALSE(platform::constant_time_equal("abc", "abd"));
  EXPECT_FALSE(platform::constant_time_equal("abc", "abcd"));
  EXPECT_FALSE(platform::constant_time_equal("", "a"));
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

TEST(BridgeCommands, HelperCommandsWithoutTheServiceManager) {
  BridgedAgent b;
  // Asking for the status succeeds and reports the missing service manager as a state in a 200
  // answer, so the page has something to show. Installing cannot do its job and gives the same
  // reason as a 400.
  auto status = b.ipc("settings_helper_status");
  ASSERT_EQ(status->status, 200);
  EXPECT_EQ(
      status->body,
      R"({"state":"error","label":"com.orvanta.helper","detail":"SMAppService unavailable (requires macOS 13+)."})");
  auto install = b.ipc("settings_install_helper");
  EXPECT_EQ(install->status, 400);
  EXPECT_EQ(install->body, "SMAppService unavailable (requires macOS 13+).");
  auto clear = b.ipc("settings_clear_lid_closed");
  EXPECT_EQ(clear->status, 400);
  // What stands in the brackets is the cause of the failed connection and may differ between
  // systems, so only the fixed beginning is compared.
  EXPECT_TRUE(clear->body.starts_with("helper not reachable (")) << clear->body;
}

// A loopback port that takes connections into its backlog and never answers: a request to it waits for its
// whole time-out.
struct SilentPort {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  uint16_t port = 0;
  SilentPort() {
    // The port is left at 0, so the kernel picks a free one and getsockname() reads back which.
    // listen() is all a client needs to connect, as the kernel completes the handshake without an
    // accept(); the request is then sent and its answer never comes.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on loopback");
    port = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd); }
};

// Slow work runs off the main thread: while an unpair waits out its offline beacon, the page's snapshot and
// the tray are answered at once.
TEST(BridgeCommands, TheMainThreadAnswersWhileAnUnpairWaitsForTheBackend) {
  BridgedAgent b;
  SilentPort silent;
  std::filesystem::create_directories(b.agent.data_dir());
  nlohmann::ordered_json record = {{"device_id", "dev-1"},
                                   {"device_token", "tok"},
                                   {"device_name", "Mac"},
                                   {"display_name", nullptr},
                                   {"paired_at", "2026-12-15T09:00:00.000Z"}};
  ASSERT_TRUE(files::write_atomic(b.agent.data_dir() / "pairing.json", record.dump(2), 0600).has_value());
  testing::ScopedEnv url("ORVANTA_SUPABASE_URL", "http://127.0.0.1:" + std::to_string(silent.port));
  testing::ScopedEnv key("ORVANTA_SUPABASE_ANON_KEY", "k");
  auto started = std::chrono::steady_clock::now();
  // The call blocks until the unpair is answered, so it needs a thread of its own while this one
  // keeps asking for snapshots.
  std::thread unpair([&] { EXPECT_EQ(b.ipc("settings_unpair")->status, 200); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the beacon is on its way by now
  std::vector<std::chrono::milliseconds> answers;
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = b.ipc("settings_snapshot");
    answers.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }
  unpair.join();
  auto unpair_took = std::chrono::steady_clock::now() - started;
  // This bound makes the measurement mean something. Ten snapshots at 50 ms or less take at most
  // 500 ms, and with the 200 ms head start they end by about 700 ms, well inside an unpair that
  // lasted 2900 ms or longer.
  EXPECT_GE(unpair_took, std::chrono::milliseconds(2900))
      << "the beacon did not wait: the test proves nothing";
  for (auto took : answers) EXPECT_LE(took, std::chrono::milliseconds(50));
  RecordProperty("slowest_snapshot_ms", static_cast<int>(std::ranges::max(answers).count()));
}

TEST(BridgeCommands, UnpairWithTheBackendUnreachable) {
  BridgedAgent b;
  std::filesystem::create_directories(b.agent.data_dir());
  nlohmann::ordered_json record = {{"device_id", "dev-1"},
                                   {"device_token", "tok"},
                                   {"device_name", "Mac"},
                                   {"display_name", nullptr},
                                   {"paired_at", "2026-12-15T09:00:00.000Z"}};
  ASSERT_TRUE(files::write_atomic(b.agent.data_dir() / "pairing.json", record.dump(2), 0600).has_value());
  // The record was written after the agent had started, and the snapshot shows it without a
  // restart.
  auto snap = json::parse(b.ipc("settings_snapshot")->body);
  // The comparison is exact: a null display name is left out instead of being sent as null, and
  // the device token from the record is not passed to the page.
  EXPECT_EQ(
      snap["paired"],
      (json{{"device_id", "dev-1"}, {"device_name", "Mac"}, {"paired_at", "2026-12-15T09:00:00.000Z"}}));
  // The snapshot's probes run programs, which read the environment: none may be running while it changes.
  ASSERT_TRUE(testing::eventually([&] {
    return b.agent.state().probes.with(
        [](Probes& p) { return !p.capabilities_refreshing && !p.page_refreshing; });
  }));
  ::setenv("ORVANTA_SUPABASE_URL", "http://127.0.0.1:1", 1);
  ::setenv("ORVANTA_SUPABASE_ANON_KEY", "k", 1);
  LogCapture logs;
  // Nothing is expected to listen on port 1, so the backend cannot be told. The unpair must
  // succeed regardless: the local record goes, the agent is marked as shutting down and a restart
  // follows.
  auto r = b.ipc("settings_unpair");
  ::unsetenv("ORVANTA_SUPABASE_URL");
  ::unsetenv("ORVANTA_SUPABASE_ANON_KEY");
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_FALSE(std::filesystem::exists(b.agent.data_dir() / "pairing.json"));
  EXPECT_TRUE(b.agent.state().shutting_down.load());
  EXPECT_TRUE(logs.contains("settings: local pairing artifacts deleted; restarting"));
  // The restart may come after the HTTP answer, so it is polled for up to 200 times 10 ms, about 2
  // s. The check below then asks for exactly one.
  for (int i = 0; i < 200 && b.agent.shell->restarts() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(b.agent.shell->restarts(), 1);
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::FakeBackend;
using testing::FakeTools;
using testing::ScopedEnv;

// `display_name` is JSON so that a caller can pass either a string or null. The file is written
// with mode 0600, since it holds the device token.
void write_pairing_record(const std::filesystem::path& data_dir, const nlohmann::json& display_name) {
  std::filesystem::create_directories(data_dir);
  nlohmann::ordered_json record = {{"device_id", "dev-1"},
                                   {"device_token", "tok-secret"},
                                   {"device_name", "Mac"},
                                   {"display_name", display_name},
                                   {"paired_at", "2026-12-15T09:00:00.000Z"}};
  ASSERT_TRUE(files::write_atomic(data_dir / "pairing.json", record.dump(2), 0600).has_value());
}

// A paired agent with the recording tools on PATH (the system opener among them) and a fake backend.
struct PairedBridge {
  // The order of these members is the order of construction. The bus address is unset and the
  // tools exist before the agent starts, whose path callback reads `tools`. On the way out the
  // agent goes first, while the tools and the backend it may still call are there.
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};
  FakeTools tools;
  FakeBackend backend;
  BridgedAgent b{[this](testing::ServicesConfig& c, const std::filesystem::path&) {
    c.paths.pmset = tools.tool("pmset").string();
    c.paths.open = tools.tool("open").string();
  }};

  PairedBridge() {
    // Puts a script in place of the `open` tool that loads record.sh from its own directory,
    // whatever the working directory is. The stream is a temporary, so the file is written and
    // closed by the end of this statement, before it can be run.
    std::ofstream(tools.tool("open")) << "#!/bin/sh\n. \"$(dirname \"$0\")/record.sh\"\nfake_exit\n";
    std::filesystem::permissions(tools.tool("open"), std::filesystem::perms::owner_all);
    // The blanks around the name are deliberate: the snapshot test expects it back as "Studio".
    write_pairing_record(b.agent.data_dir(), "  Studio  ");
    backend.set_default(testing::rpc_path("cancel_command"), {200, "true"});
    backend.set_default("/capture/", {200, R"({"status":1})"});
    backend.set_default("/functions/v1/submit-support-ticket", {200, R"({"ok":true,"ticket_id":"t-1"})"});
    b.agent.state().server.set(ServerCtx{backend.url(), "anon-key", "tok-secret"});
    // Dated 3 s back on the agent's own clock, which is recent enough for the connection to count
    // as online and gives the snapshot a known age to report.
    b.agent.state().last_heartbeat_ok.set(b.agent.app->clock().mono() - 3s);
  }
  // The body of a destructor runs before the members are destroyed, so a keep-awake session that a
  // test left behind is stopped while the agent and its loop are still there.
  ~PairedBridge() { stop_keep_awake(b.agent.app); }

  json snapshot() const {
    auto r = b.ipc("settings_snapshot");
    EXPECT_EQ(r->status, 200);
    return json::parse(r->body);
  }
};

TEST(BridgePaired, SnapshotWithAPendingActionAndAKeepAwakeSession) {
  PairedBridge p;
  auto& st = p.b.agent.state();
  st.pending.set(PendingAction{"cmd-7", "lock_sleep", "nonce-7", p.b.agent.app->clock().mono() + 45s});
  ASSERT_EQ(p.b.ipc("settings_start_keep_awake", {{"secs", 1800}})->status, 200);

  auto s = p.snapshot();
  EXPECT_EQ(s["conn"], "online");
  // The stored name arrives without its surrounding blanks, and the key is present, unlike for a
  // record whose name is null.
  EXPECT_EQ(s["paired"], (json{{"device_id", "dev-1"},
                               {"device_name", "Mac"},
                               {"display_name", "Studio"},
                               {"paired_at", "2026-12-15T09:00:00.000Z"}}));
  EXPECT_EQ(s["pending"], (json{{"action", "lock_sleep"}, {"remaining_secs", 45}}));
  EXPECT_EQ(s["keep_awake_remaining_secs"], 1800);
  EXPECT_EQ(s["last_heartbeat_secs_ago"], 3);
  EXPECT_EQ(s["lid_closed_active"], false);

  // One step of the fake clock moves all three figures: 45 - 10 = 35 s left of the pending action,
  // 1800 - 10 = 1790 s of the session, and 3 + 10 = 13 s since the heartbeat.
  p.b.agent.fake_clock->advance(10s);
  s = p.snapshot();
  EXPECT_EQ(s["pending"]["remaining_secs"], 35);
  EXPECT_EQ(s["keep_awake_remaining_secs"], 1790);
  EXPECT_EQ(s["last_heartbeat_secs_ago"], 13);

  ASSERT_EQ(p.b.ipc("settings_cancel_pending")->status, 200);
  // The answer to the page does not promise that the backend has been told yet, hence the wait.
  // The command id sent must be that of the pending action, cmd-7.
  EXPECT_TRUE(p.backend.wait_for(testing::rpc_path("cancel_command"), 1));
  EXPECT_EQ(p.backend.requests(testing::rpc_path("cancel_command"))[0].json()["p_command_id"], "cmd-7");
  ASSERT_EQ(p.b.ipc("settings_stop_keep_awake")->status, 200);
  s = p.snapshot();
  EXPECT_TRUE(s["pending"].is_null());
  EXPECT_TRUE(s["keep_awake_remaining_secs"].is_null());
  EXPECT_EQ(p.b.ipc("settings_snapshot")->body.find("tok-secret"), std::string::npos);
}

// Usage events reach the capture stand-in only while the user allows them.
TEST(BridgePaired, SettersSendUsageEventsOnlyWhileAnalyticsAreOn) {
  PairedBridge p;
  // Set once the agent is already running, so the events arrive only if host and key are looked up
  // after launch.
  ScopedEnv host{"ORVANTA_POSTHOG_HOST", p.backend.url()};
  ScopedEnv key{"ORVANTA_POSTHOG_KEY", "phc-test"};
  auto events = [&] {
    std::vector<json> out;
    for (const auto& r : p.backend.requests("/capture/"))
      out.push_back({r.json()["event"], r.json()["properties"]["setting"], r.json()["properties"]["value"]});
    // Events may arrive in any order. Sorted, arrays compare element by element, so with the same
    // event name the setting decides; that is why the analytics_enabled event is expected at index
    // 0 at the end, though it was sent last.
    std::ranges::sort(out);
    return out;
  };
  ASSERT_EQ(p.b.ipc("settings_set_remote_enabled", {{"enabled", false}})->status, 200);
  ASSERT_EQ(p.b.ipc("settings_set_keep_awake_show_seconds", {{"enabled", true}})->status, 200);
  ASSERT_TRUE(p.backend.wait_for("/capture/", 2));
  EXPECT_EQ(events(), (std::vector<json>{{"settings_changed", "keep_awake_show_seconds", true},
                                         {"settings_changed", "remote_enabled", false}}));

  // Switching analytics off is not reported itself: the count stays at 2 after this call and the
  // two setters that follow it.
  ASSERT_EQ(p.b.ipc("settings_set_analytics_enabled", {{"enabled", false}})->status, 200);
  EXPECT_FALSE(prefs::load(p.b.agent.app).analytics_enabled);
  ASSERT_EQ(p.b.ipc("settings_set_remote_enabled", {{"enabled", true}})->status, 200);
  ASSERT_EQ(p.b.ipc("settings_set_autostart", {{"enabled", true}})->status, 200);
  std::this_thread::sleep_for(300ms);  // time for a wrongly sent event to arrive
  EXPECT_EQ(p.backend.count("/capture/"), 2u);

  // Switching them on is reported, so the choice must take effect before the event is considered.
  // It is the third event and the only new one.
  ASSERT_EQ(p.b.ipc("settings_set_analytics_enabled", {{"enabled", true}})->status, 200);
  EXPECT_TRUE(prefs::load(p.b.agent.app).analytics_enabled);
  ASSERT_TRUE(p.backend.wait_for("/capture/", 3));
  EXPECT_EQ(events()[0], (json{"settings_changed", "analytics_enabled", true}));
}

// The commands not covered above, each through HTTP: its status, its answer and what it did.
TEST(BridgePaired, RemainingCommandsAnswerOverHttp) {
  PairedBridge p;
  ScopedEnv manifest{"ORVANTA_UPDATE_MANIFEST_URL", p.backend.url() + "/latest.json"};
  ScopedEnv download{"ORVANTA_DOWNLOAD_URL", "https://orvanta.example/#download"};
  ScopedEnv dashboard{"ORVANTA_DASHBOARD_URL", "https://dashboard.orvanta.example"};
  // The snapshot test expects the agent to call itself 0.1.7, so 0.2.0 must be reported as an
  // available update.
  p.backend.set_default("/latest.json", {200, R"({"version":"0.2.0","notes":"Faster."})"});
  LogCapture logs;
  struct Case {
    std::string command;
    json args;
    int status;
    std::function<void(const std::string& body)> check;
  };
  const std::string data_dir = p.b.agent.data_dir().string();
  // The order of the rows matters. The calls to `open` are checked further down by position: data
  // directory, dashboard, download page, system pane, then the exported diagnostics. A new row
  // that opens something shifts the indexes there.
  const Case cases[] = {
      {"settings_open_data_dir", json::object(), 200,
       [](const std::string& body) { EXPECT_EQ(body, "null"); }},
      {"settings_open_dashboard", json::object(), 200, [](const std::string&) {}},
      {"settings_open_download_page", json::object(), 200, [](const std::string&) {}},
      {"settings_open_system_pane", {{"pane", "accessibility"}}, 200, [](const std::string&) {}},
      {"settings_check_for_updates", json::object(), 200,
       [](const std::string& body) {
         auto j = json::parse(body);
         EXPECT_EQ(j["latest"], "0.2.0");
         EXPECT_EQ(j["update_available"], true);
         EXPECT_EQ(j["notes"], "Faster.");
       }},
      {"settings_cli_status", json::object(), 200,
       [](const std::string& body) { EXPECT_EQ(json::parse(body)["bundled_cli_present"], false); }},
      {"settings_install_cli_on_path", json::object(), 400,
       [](const std::string& body) { EXPECT_FALSE(body.empty()); }},
      {"settings_export_diagnostics", json::object(), 200,
       [](const std::string& body) {
         auto j = json::parse(body);
         EXPECT_TRUE(std::filesystem::exists(j["path"].get<std::string>()));
         EXPECT_GT(j["bytes"].get<uint64_t>(), 0u);
       }},
      {"settings_request_accessibility", json::object(), 200, [](const std::string&) {}},
      {"settings_request_notifications", json::object(), 200, [](const std::string&) {}},
      {"settings_uninstall_cli_from_path", json::object(), 200, [](const std::string&) {}},
      {"dismiss_removed_notice", json::object(), 200,
       [](const std::string& body) { EXPECT_EQ(body, "null"); }},
      {"submit_support_ticket",
       {{"category", "bug"}, {"subject", " Lid "}, {"message", "It slept."}, {"includeDiagnostics", false}},
       200,
       [](const std::string& body) { EXPECT_EQ(body, "null"); }},
      {"submit_support_ticket",
       {{"category", "bug"}, {"subject", "  "}, {"message", "x"}, {"includeDiagnostics", false}},
       400,
       [](const std::string& body) { EXPECT_EQ(body, "Add a subject before sending."); }},
      {"settings_uninstall_helper", json::object(), 400,
       [](const std::string& body) { EXPECT_EQ(body, "SMAppService unavailable."); }},
      {"settings_start_keep_awake_lid",
       {{"secs", 60}},
       400,
       [](const std::string& body) {
         EXPECT_TRUE(body.starts_with("lid_helper: helper not reachable (")) << body;
       }},
  };
  for (const auto& c : cases) {
    auto r = p.b.ipc(c.command, c.args);
    ASSERT_TRUE(r) << c.command;
    EXPECT_EQ(r->status, c.status) << c.command << ": " << r->body;
    c.check(r->body);
  }
  auto tickets = p.backend.requests("/functions/v1/submit-support-ticket");
  // Two tickets were submitted and one arrived: the blank subject was refused before the backend
  // was asked. The accepted one carries the device token in a header, and its subject " Lid "
  // arrives as "Lid".
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].header("X-Device-Token"), "tok-secret");
  EXPECT_EQ(tickets[0].json()["subject"], "Lid");
  auto opened = p.tools.calls("open");
  std::vector<std::string> targets;
  // The target is the last argument, as options such as -R come before it. Four commands open
  // something directly and the diagnostics export reveals its file, which makes five.
  for (const auto& call : opened) targets.push_back(call.back());
  ASSERT_EQ(targets.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(targets.begin(), targets.begin() + 4),
            (std::vector<std::string>{
                data_dir, "https://dashboard.orvanta.example", "https://orvanta.example/#download",
                "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility"}));
  // The exported bundle is revealed in the file manager.
  EXPECT_EQ(opened[4].at(0), "-R");
  EXPECT_TRUE(targets[4].starts_with(data_dir + "/orvanta-diagnostics-")) << targets[4];
  // The framework behind the prompt cannot be loaded where this test runs. The command still
  // answers 200, as the table expects, and leaves the reason in the log.
  EXPECT_TRUE(logs.contains("request_accessibility_trust: dlopen(ApplicationServices) failed"));
  EXPECT_TRUE(logs.contains("settings: accessibility prompt requested (currently trusted=false)"));

  // Kept out of the table and run last, because it sets off a restart of the agent that the other
  // commands need.
  ASSERT_EQ(p.b.ipc("settings_restart")->status, 200);
  EXPECT_TRUE(logs.contains("settings: restart requested by user"));
  for (int i = 0; i < 200 && p.b.agent.shell->restarts() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(p.b.agent.shell->restarts(), 1);
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// A raw loopback client: what a hostile local program can send before it knows the token.
struct RawClient {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // A failed connection leaves `fd` at -1, which the destructor skips and the tests check for
  // before they send.
  explicit RawClient(uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
    // Five seconds for each read and each write, so a peer that stops reading or never answers
    // makes the call fail instead of hanging the test.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  ~RawClient() {
    if (fd >= 0) ::close(fd);
  }
  // The source is left with -1, so a descriptor is closed once even when a vector moves its
  // clients as it grows. Declaring the move also rules out copies, which would close the same
  // descriptor twice.
  RawClient(RawClient&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  bool send_all(std::string_view data) {
    while (!data.empty()) {
      // A send may take only part of the data, so the loop goes on with the rest. MSG_NOSIGNAL
      // turns writing to a closed connection into an error; by default it raises SIGPIPE, which
      // would end the whole test program. False thus means closed or timed out.
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Sends `total` bytes of `fill` in 1 MiB pieces until done or the server stops taking them.
  size_t flood(size_t total, char fill) {
    // Progress is counted in whole blocks. One that fails half way adds nothing, so the result can
    // be just under 1 MiB less than what was really sent.
    std::string block(1 << 20, fill);
    size_t sent = 0;
    while (sent < total && send_all(block)) sent += block.size();
    return sent;
  }
  // Whatever the server answers before it closes (or the read times out).
  std::string rest() {
    std::string out;
    char buf[4096];
    // At most 64 reads of 4096 bytes, 256 KiB in all, so an endless answer cannot hold up the
    // test. An empty result covers both a close without an answer and a time-out.
    for (int i = 0; i < 64; ++i) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

long resident_kib() {
  std::ifstream in("/proc/self/status");
  // The line looks like "VmRSS:   5120 kB". Dropping the first six characters leaves the blanks,
  // which stol skips, and the number, after which it stops, giving 5120. Without such a line the
  // result is 0.
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return 0;
}

// 256 MiB where the bridge expects a line, a header or a body: it takes none of it into memory.
TEST(BridgeUnderLoad, HugeRequestsCostItAlmostNothing) {
  BridgedAgent b;
  // 256 << 20 is 268435456, or 10000000 in hexadecimal. The chunk size and the Content-Length in
  // the cases below announce just this amount, so all three have to change together.
  constexpr size_t kHuge = 256u << 20;
  std::string host = "Host: 127.0.0.1:" + std::to_string(b.port) + "\r\n";
  struct Case {
    const char* what;
    std::string head;
    char fill;
    const char* answers;  // the status line the bridge sends, if any
  };
  const Case cases[] = {
      {"request line", "GET /", 'a', nullptr},
      {"header", "GET / HTTP/1.1\r\n" + host + "X-Big: ", 'b', nullptr},
      {"chunked body without a token",
       "POST /ipc/settings_snapshot HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10000000\r\n",
       'c', "HTTP/1.1 401"},
      {"declared body",
       "POST /ipc/settings_snapshot HTTP/1.1\r\n" + host + "Authorization: Bearer " + b.token +
           "\r\nContent-Length: 268435456\r\n\r\n",
       'd', "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    // The bridge runs inside this process, so whatever it buffers shows in our own resident size.
    // The allowance is 16 MiB for 256 MiB offered and has to cover the client's 1 MiB block as
    // well.
    long before = resident_kib();
    RawClient raw(b.port);
    ASSERT_GE(raw.fd, 0);
    raw.send_all(c.head);
    size_t sent = raw.flood(kHuge, c.fill);
    std::string answer = raw.rest();
    long grown = resident_kib() - before;
    EXPECT_LE(grown, 16 * 1024) << c.what;
    // The flood falls short only when a send fails or times out, so this shows that the bridge
    // stopped reading before the end.
    EXPECT_LT(sent, kHuge) << c.what << ": the bridge read all of it";
    if (c.answers) {
      EXPECT_TRUE(answer.starts_with(c.answers)) << c.what << ": " << answer.substr(0, 80);
    }
    RecordProperty(std::string("grown_kib_") + c.fill, static_cast<int>(grown));
  }
  // And the bridge is still there for the page.
  EXPECT_EQ(b.ipc("settings_snapshot")->status, 200);
}

TEST(BridgeUnderLoad, AChunkedBodyPastTheLimitEndsTheRequestUnread) {
  BridgedAgent b;
  RawClient raw(b.port);
  ASSERT_GE(raw.fd, 0);
  raw.send_all("POST /ipc/settings_set_remote_enabled HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port) +
               "\r\nAuthorization: Bearer " + b.token + "\r\nTransfer-Encoding: chunked\r\n\r\n");
  // Loopback buffers take a few megabytes whether anyone reads them or not; the bridge stops at 64 KiB.
  constexpr size_t kOffered = 64u << 20;
  size_t sent = 0;
  // The size line is hexadecimal: 0x4000 is 16384 bytes. Four such chunks make 64 KiB, while the
  // whole offer would take 4096 of them, far more than the buffers can swallow unread.
  std::string chunk = "4000\r\n" + std::string(0x4000, ' ') + "\r\n";
  while (sent < kOffered && raw.send_all(chunk)) sent += 0x4000;
  EXPECT_LT(sent, kOffered);
  EXPECT_TRUE(b.agent.state().remote_enabled.get());  // nothing ran
}

// A thousand connections held open and silent, as many a local program can open: the page is still
// answered at once.
TEST(BridgeUnderLoad, ThePageIsAnsweredWhileAThousandIdleConnectionsAreHeld) {
  BridgedAgent b;  // starting the bridge raised this process's descriptor limit as far as it may
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // Both ends of every connection live in this process, so a thousand idle clients cost 2000
  // descriptors; the other 300 are room for everything else the test has open.
  if (lim.rlim_cur < 2300) GTEST_SKIP() << "needs 2300 descriptors, may have " << lim.rlim_cur;
  std::vector<RawClient> idle;
  idle.reserve(1000);
  for (int i = 0; i < 1000; ++i) {
    idle.emplace_back(b.port);
    ASSERT_GE(idle.back().fd, 0) << i;
  }
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto page = b.client().Get("/");
    auto snapshot = b.ipc("settings_snapshot");
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(page && snapshot);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(snapshot->status, 200);
    EXPECT_LE(took, 1s);
  }
  // Idle clients are let go after a few seconds.
  std::this_thread::sleep_for(6s);
  char byte;
  // With MSG_DONTWAIT a closed connection gives 0 and one that is still open but silent gives -1.
  // The first client is looked at, as it has been idle the longest.
  EXPECT_EQ(::recv(idle.front().fd, &byte, 1, MSG_DONTWAIT), 0) << "still open";
}

// A bridge of its own with a short header deadline; every command answers null.
struct DeadlineBridge {
  std::unique_ptr<platform::CommandBridge> bridge;
  explicit DeadlineBridge(std::chrono::milliseconds deadline) {
    platform::BridgeConfig config;
    config.assets = platform::settings_page_assets();
    config.handler = [](const std::string&, const json&, platform::Reply reply) { reply(nullptr); };
    // There is no main loop here to hand work to, so each task runs at once on the thread that
    // dispatches it.
    config.dispatch = [](std::function<void()> task) { task(); };
    config.header_deadline = deadline;
    auto started = platform::start_bridge(std::move(config));
    if (!started) throw std::runtime_error(started.error());
    bridge = std::move(*started);
  }
  uint16_t port() const { return bridge->port(); }
};

// Whether the server has closed the connection, waiting at most `wait` for it.
bool closed_within(const RawClient& raw, std::chrono::milliseconds wait) {
  pollfd p{raw.fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char byte;
  // poll() wakes for data as well as for a close, and this read tells them apart: 1 means an
  // answer is waiting, 0 or an error means the connection is gone. MSG_PEEK leaves the byte in
  // place for a later read.
  return ::recv(raw.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// A client that trickles its headers, never silent long enough for the idle time-out, is cut at the total
// deadline; the page is answered meanwhile, and a client whose headers arrive in time is not cut.
TEST(BridgeUnderLoad, HeadersThatTrickleAreCutAtTheDeadline) {
  constexpr auto kDeadline = 300ms;
  constexpr auto kTrickle = 40ms;
  DeadlineBridge b(kDeadline);
  std::string host = "Host: 127.0.0.1:" + std::to_string(b.port()) + "\r\n";
  RawClient slow(b.port());
  ASSERT_GE(slow.fd, 0);
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(slow.send_all("GET / HTTP/1.1\r\n" + host + "X-Slow: "));
  bool cut = false;
  for (int i = 0; i < 100 && !cut; ++i) {  // at most 4 s of trickling
    // The check doubles as the pause between bytes: it waits up to 40 ms for a close, and if none
    // comes one more header byte is sent. About seven bytes fit into the 300 ms deadline, so the
    // client is never silent for long. Once the close is seen, nothing more is sent.
    cut = closed_within(slow, kTrickle) || !slow.send_all("a");
  }
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(cut) << "still open after 4 s";
  EXPECT_GE(took, kDeadline);
  EXPECT_LT(took, kDeadline + 1500ms);  // cut at the deadline itself, far below the 5 s idle time-out

  // A client that sends its request in time is answered, and its next request gets a deadline of its own.
  RawClient prompt(b.port());
  ASSERT_TRUE(prompt.send_all("GET /index.html HTTP/1.1\r\n" + host + "\r\n"));
  std::string first;
  char buf[65536];
  // The connection stays open after the answer, so reading until it closes would run into the
  // deadline; the end of the page is the mark to stop at. The request names no Accept-Encoding, so
  // the page comes as plain text in which the mark can be found.
  for (int i = 0; i < 50 && first.find("</html>") == std::string::npos; ++i) {
    ssize_t n = ::recv(prompt.fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    first.append(buf, static_cast<size_t>(n));
  }
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200")) << first.substr(0, 40);
  EXPECT_FALSE(closed_within(prompt, 10ms));
  EXPECT_TRUE(closed_within(prompt, kDeadline + 1500ms));  // nothing more came: cut, before the idle time-out
}

// Programs of another account are refused as they connect, however many they open; the agent's own account
// is served meanwhile.
TEST(BridgeUnderLoad, OtherAccountsAreRefusedAsTheyConnect) {
  const passwd* other = ::getpwnam("nobody");
  // Taking on another file-system uid needs root, and the account must exist, so the test is
  // skipped otherwise.
  if (::geteuid() != 0 || !other) GTEST_SKIP() << "needs root to connect as another account";
  DeadlineBridge b(platform::kHeaderDeadline);
  LogCapture logs;
  std::vector<RawClient> theirs;
  // Sockets take their owner from the thread's file-system uid; the rest of the process keeps its own.
  std::thread([&] {
    ::syscall(SYS_setfsuid, other->pw_uid);
    // The socket is created as the client is constructed, on this thread and under the other uid,
    // which is what makes it count as the other account's. The join comes before the vector is
    // read, so the two threads never use it at the same time.
    for (int i = 0; i < 20; ++i) theirs.emplace_back(b.port());
    ::syscall(SYS_setfsuid, ::geteuid());
  }).join();
  // "Connection: close" makes the bridge hang up after the page, so rest() ends with the answer
  // and does not sit out its read time-out.
  std::string request =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(b.port()) + "\r\nConnection: close\r\n\r\n";
  for (auto& raw : theirs) {
    ASSERT_GE(raw.fd, 0);
    // The result is not checked, because the bridge may have closed the connection before the
    // request is written. What counts is that the close comes and that not a single byte was
    // answered, not even an error status.
    raw.send_all(request);
    EXPECT_TRUE(closed_within(raw, 2s));
    EXPECT_EQ(raw.rest(), "");
  }
  RawClient mine(b.port());
  ASSERT_TRUE(mine.send_all(request));
  EXPECT_TRUE(mine.rest().starts_with("HTTP/1.1 200"));
  // Comparing the complete log shows that twenty refused connections left one line between them,
  // and that serving our own account added none.
  EXPECT_EQ(logs.all(),
            std::vector<std::string>{"settings: refusing a connection from another account (uid " +
                                     std::to_string(other->pw_uid) + "); further ones are refused silently"});
}

}  // namespace
}  // namespace orvanta
