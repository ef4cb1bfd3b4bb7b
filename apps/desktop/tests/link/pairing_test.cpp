// claim token, the two pairing calls, pairing_loop (code, polls, expiry, record), run_or_start and
// start_background_workers. Also the 10-second time-out shared by every RPC of the cloud link.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "base/files.h"
#include "cloud/heartbeat.h"
#include "cloud/name_sync.h"
#include "commands/command_loop.h"
#include "fake_backend.h"
#include "fixture.h"
#include "link/pairing.h"
#include "platform/macos/services.h"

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
using testing::TempDir;
using testing::TestAgent;
constexpr auto mode_of = testing::file_mode;

std::string read(const std::filesystem::path& p) {
  return files::read_all(p).value_or("<unreadable>");
}

const std::vector<std::string> kHeaders = {"apikey: anon-key", "Authorization: Bearer anon-key",
                                           "Content-Type: application/json"};

// Records every status text handed to the callback.
struct StatusLog {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> texts = std::make_shared<std::vector<std::string>>();
  pairing::StatusCallback callback() const {
    return [m = mutex, t = texts](const AppHandle& app, const std::string& text) {
      set_pairing_status(app, text);
      std::lock_guard lock(*m);
      t->push_back(text);
    };
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mutex);
    return *texts;
  }
};

pairing::Timing fast_timing() {
  pairing::Timing t;
  t.poll = 10ms;
  t.heartbeat.interval = 50ms;
  t.name_sync.first_wait = 10ms;
  t.name_sync.interval = 50ms;
  return t;
}

struct PairingTest : ::testing::Test {
  TestAgent agent;
  FakeBackend fake;
  std::filesystem::path home = agent.dir.path / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv url{"ORVANTA_SUPABASE_URL", fake.url() + "/"};
  ScopedEnv key{"ORVANTA_SUPABASE_ANON_KEY", "anon-key"};
  backend::SupabaseConfig config{fake.url() + "/", "anon-key"};

  PairingTest() {
    agent.state().analytics_enabled.set(false);
    fake.set_default(rpc_path("device_heartbeat"), {200, "true"});
    fake.set_default(rpc_path("device_self"), {200, "null"});
    fake.set_default(rpc_path("fetch_commands"), {200, "[]"});
  }
  // Workers started by a test stop with it: the flag ends name sync, the closed channel ends the heartbeat.
  ~PairingTest() override {
    agent.state().shutting_down.store(true);
    agent.state().heartbeat_wake.set(std::nullopt);
    agent.state().commands_wake.set(std::nullopt);
    std::this_thread::sleep_for(100ms);
  }
  std::filesystem::path record_file() const { return agent.data_dir() / "pairing.json"; }
  std::filesystem::path cli_file() const { return home / ".orvanta" / "config"; }
};

TEST(ClaimToken, SixtyFourHexDigitsAndTheirSha256) {
  EXPECT_EQ(pairing::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto a = pairing::make_claim_token();
  auto b = pairing::make_claim_token();
  EXPECT_THAT(a.token, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_THAT(a.hash, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(a.hash, pairing::sha256_hex(a.token));
  EXPECT_NE(a.token, b.token);
  // Two UUID v4 texts without hyphens: the version digit sits at 12 and 44.
  EXPECT_EQ(a.token[12], '4');
  EXPECT_EQ(a.token[44], '4');
}

TEST_F(PairingTest, StartPairingRequestAndParseFailures) {
  fake.push(rpc_path("start_pairing"), {200, "\"K7-Q2\""});
  fake.push(rpc_path("start_pairing"), {200, ""});
  fake.push(rpc_path("start_pairing"), {200, "42"});
  fake.push(rpc_path("start_pairing"), {200, "\"a\" \"b\""});
  fake.push(rpc_path("start_pairing"), {503, "busy"});
  EXPECT_EQ(pairing::start_pairing(config, "Studio Mac", "macos", "ab12"), "K7-Q2");
  auto empty = pairing::start_pairing(config, "Studio Mac", "macos", "ab12");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("parse code: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(" (body: 0 bytes, not JSON)")) << empty.error();
  EXPECT_EQ(pairing::start_pairing(config, "m", "macos", "h").error(),
            "parse code: invalid type: number, expected a string (body: number)");
  auto trailing = pairing::start_pairing(config, "m", "macos", "h");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("parse code: ")) << trailing.error();
  EXPECT_TRUE(trailing.error().ends_with("(body: 7 bytes, not JSON)")) << trailing.error();
  EXPECT_EQ(pairing::start_pairing(config, "m", "macos", "h").error(), "HTTP 503: busy");

  auto req = fake.requests(rpc_path("start_pairing")).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/rest/v1/rpc/start_pairing");  // one '/' although base_url ends in '/'
  EXPECT_EQ(testing::backend_headers(req), kHeaders);
  EXPECT_EQ(req.body, R"({"p_claim_token_hash":"ab12","p_device_name":"Studio Mac","p_platform":"macos"})");
}

TEST_F(PairingTest, CheckPairingRequestAndParseFailures) {
  fake.push(rpc_path("check_pairing"), {200, "[]"});
  fake.push(
      rpc_path("check_pairing"),
      {200, R"([{"device_id":"d1","device_token":"t1","extra":1},{"device_id":"d2","device_token":"t2"}])"});
  fake.push(rpc_path("check_pairing"), {200, R"({"device_id":"d1","device_token":"t1"})"});
  fake.push(rpc_path("check_pairing"), {200, R"([{"device_id":"d1"}])"});
  fake.push(rpc_path("check_pairing"), {200, R"([{"device_id":"d1","device_token":7}])"});
  fake.push(rpc_path("check_pairing"), {200, "[] x"});
  fake.push(rpc_path("check_pairing"), {401, "nope"});
  EXPECT_EQ(pairing::check_pairing(config, "K7", "h").value(), std::vector<pairing::PairingResult>{});
  EXPECT_EQ(pairing::check_pairing(config, "K7", "h").value(),
            (std::vector<pairing::PairingResult>{{"d1", "t1"}, {"d2", "t2"}}));
  // The answer carries the device token: errors show the body's shape, never its values.
  EXPECT_EQ(
      pairing::check_pairing(config, "K7", "h").error(),
      R"(parse rows: invalid type: object, expected an array (body: {"device_id":string,"device_token":string}))");
  EXPECT_EQ(pairing::check_pairing(config, "K7", "h").error(),
            R"(parse rows: missing field `device_token` (body: [{"device_id":string}]))");
  EXPECT_EQ(
      pairing::check_pairing(config, "K7", "h").error(),
      R"(parse rows: invalid type for `device_token`: number, expected a string (body: [{"device_id":string,"device_token":number}]))");
  auto trailing = pairing::check_pairing(config, "K7", "h");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("parse rows: ")) << trailing.error();
  EXPECT_TRUE(trailing.error().ends_with("(body: 4 bytes, not JSON)")) << trailing.error();
  EXPECT_EQ(pairing::check_pairing(config, "K7", "h").error(), "HTTP 401: nope");

  auto req = fake.requests(rpc_path("check_pairing")).at(0);
  EXPECT_EQ(req.path, "/rest/v1/rpc/check_pairing");
  EXPECT_EQ(testing::backend_headers(req), kHeaders);
  EXPECT_EQ(req.body, R"({"p_claim_token_hash":"h","p_code":"K7"})");
}

TEST_F(PairingTest, FullPairing) {
  fake.push(rpc_path("start_pairing"), {200, "\"K7-Q2\""});
  fake.push(rpc_path("check_pairing"), {200, "[]"});
  fake.push(rpc_path("check_pairing"), {500, "boom"});
  fake.push(rpc_path("check_pairing"), {200, "[]"});
  fake.set_default(
      rpc_path("check_pairing"),
      {200,
       R"([{"device_id":"dev-1","device_token":"tok-secret"},{"device_id":"dev-2","device_token":"t2"}])"});
  // A notice left by an earlier auto-unpair goes away with the new record.
  ASSERT_TRUE(pairing::write_removed_notice(agent.app, "Old Mac").has_value());
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());

  EXPECT_EQ(status.all(), (std::vector<std::string>{"Pairing code: K7-Q2", "Paired as Studio Mac"}));
  EXPECT_EQ(agent.state().pairing_status.get(), "Paired as Studio Mac");

  // The same claim token hash in start_pairing and in every check_pairing.
  auto start = fake.requests(rpc_path("start_pairing"));
  ASSERT_EQ(start.size(), 1u);
  std::string hash = start[0].json()["p_claim_token_hash"];
  EXPECT_THAT(hash, ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_EQ(start[0].body,
            R"({"p_claim_token_hash":")" + hash + R"(","p_device_name":"Studio Mac","p_platform":"macos"})");
  auto checks = fake.requests(rpc_path("check_pairing"));
  ASSERT_EQ(checks.size(), 4u);
  for (const auto& c : checks) {
    EXPECT_EQ(c.body, R"({"p_claim_token_hash":")" + hash + R"(","p_code":"K7-Q2"})");
    EXPECT_EQ(testing::backend_headers(c), kHeaders);
  }

  // The record and the CLI configuration, byte for byte, with their modes.
  EXPECT_EQ(read(record_file()),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"device_name\": \"Studio Mac\",\n"
            "  \"display_name\": null,\n"
            "  \"paired_at\": \"2026-12-15T09:00:00.000Z\"\n"
            "}");
  EXPECT_EQ(mode_of(record_file()), 0600u);
  EXPECT_EQ(read(cli_file()),
            "{\n"
            "  \"device_display_name\": null,\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_name\": \"Studio Mac\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"paired_at\": \"2026-12-15T09:00:00.000Z\",\n"
            "  \"supabase_anon_key\": \"anon-key\",\n"
            "  \"supabase_url\": \"" +
                fake.url() +
                "/\"\n"
                "}\n");
  EXPECT_EQ(mode_of(cli_file()), 0600u);
  EXPECT_EQ(mode_of(cli_file().parent_path()), 0700u);
  EXPECT_FALSE(std::filesystem::exists(agent.data_dir() / "removed_notice.json"));

  // The workers: context published, wake senders stored, heartbeat and name sync talking to the backend.
  auto server = agent.state().server.get();
  ASSERT_TRUE(server.has_value());
  EXPECT_EQ(server->base_url, fake.url() + "/");
  EXPECT_EQ(server->anon_key, "anon-key");
  EXPECT_EQ(server->device_token, "tok-secret");
  EXPECT_TRUE(agent.state().heartbeat_wake.get().has_value());
  EXPECT_TRUE(agent.state().commands_wake.get().has_value());
  ASSERT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1, 5s));
  ASSERT_TRUE(fake.wait_for(rpc_path("device_self"), 1, 5s));
  EXPECT_EQ(fake.requests(rpc_path("device_heartbeat"))[0].json()["p_device_token"], "tok-secret");

  for (const char* line : {"pairing: code = K7-Q2", "pairing: poll error: HTTP 500: boom",
                           "pairing: stored token for device dev-1 as \"Studio Mac\""})
    EXPECT_TRUE(logs.contains(line)) << line << "\n" << ::testing::PrintToString(logs.all());
  for (const auto& l : logs.all()) {
    EXPECT_EQ(l.find("tok-secret"), std::string::npos) << l;
    EXPECT_EQ(l.find("anon-key"), std::string::npos) << l;
    EXPECT_EQ(l.find(hash), std::string::npos) << l;
  }
}

TEST_F(PairingTest, CodeExpiresStrictlyAfter540Seconds) {
  fake.push(rpc_path("start_pairing"), {200, "\"K7\""});
  // Every poll moves the injected clock by 90 s: after six polls 540 s have passed (not more), the seventh
  // brings 630 s, and the next expiry check ends pairing without another request.
  auto clock = agent.fake_clock;
  fake.set_handler(rpc_path("check_pairing"), [clock](const RecordedRequest&) {
    clock->advance(90s);
    return FakeAnswer{200, "[]"};
  });
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());
  EXPECT_EQ(fake.count(rpc_path("check_pairing")), 7u);
  EXPECT_EQ(status.all(),
            (std::vector<std::string>{"Pairing code: K7", "Pairing code expired — restart to retry"}));
  auto lines = logs.all();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "pairing: code expired without claim");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pairing: still waiting on code K7"), 7);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_FALSE(agent.state().heartbeat_wake.get().has_value());
}

TEST_F(PairingTest, WaitingMessageAtMostEveryThirtySeconds) {
  fake.push(rpc_path("start_pairing"), {200, "\"K7\""});
  auto clock = agent.fake_clock;
  fake.set_handler(rpc_path("check_pairing"), [clock](const RecordedRequest&) {
    clock->advance(10s);  // 10, 20, 30 (not more), 40 (> 30: message), ...
    return FakeAnswer{200, "[]"};
  });
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());
  auto lines = logs.all();
  // 55 polls reach 550 s; a message at 40, 80, ..., 520 s: 13 of them.
  EXPECT_EQ(fake.count(rpc_path("check_pairing")), 55u);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "pairing: still waiting on code K7"), 13);
}

TEST_F(PairingTest, StartFailureEndsPairing) {
  fake.push(rpc_path("start_pairing"), {500, "nope"});
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());
  EXPECT_EQ(status.all(), std::vector<std::string>{"Pairing start failed (see logs)"});
  EXPECT_EQ(logs.all(), std::vector<std::string>{"pairing: start failed: HTTP 500: nope"});
  EXPECT_EQ(fake.count(rpc_path("check_pairing")), 0u);
}

TEST_F(PairingTest, SaveFailureStartsNoWorkers) {
  std::filesystem::create_directories(record_file() / "inner");  // cannot be replaced by a file
  fake.push(rpc_path("start_pairing"), {200, "\"K7\""});
  fake.set_default(rpc_path("check_pairing"),
                   {200, R"([{"device_id":"dev-1","device_token":"tok-secret"}])"});
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());
  EXPECT_EQ(status.all(),
            (std::vector<std::string>{"Pairing code: K7", "Paired but save failed (see logs)"}));
  EXPECT_TRUE(logs.contains("pairing: save failed: Is a directory (os error 21)"))
      << ::testing::PrintToString(logs.all());
  EXPECT_FALSE(agent.state().server.get().has_value());
  EXPECT_FALSE(agent.state().heartbeat_wake.get().has_value());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(fake.count(rpc_path("device_heartbeat")), 0u);
  EXPECT_FALSE(std::filesystem::exists(cli_file()));
}

TEST_F(PairingTest, CliConfigFailureDoesNotFailPairing) {
  std::filesystem::create_directories(home);
  std::ofstream(home / ".orvanta") << "a file";
  fake.push(rpc_path("start_pairing"), {200, "\"K7\""});
  fake.set_default(rpc_path("check_pairing"),
                   {200, R"([{"device_id":"dev-1","device_token":"tok-secret"}])"});
  StatusLog status;
  LogCapture logs;
  pairing::pairing_loop(agent.app, config, "Studio Mac", status.callback(), fast_timing());
  EXPECT_EQ(status.all().back(), "Paired as Studio Mac");
  EXPECT_TRUE(logs.contains("pairing: CLI config write failed: File exists (os error 17) (non-fatal)"));
  EXPECT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1, 5s));
}

TEST_F(PairingTest, ExistingRecordStartsTheWorkersWithoutPairing) {
  PairingRecord record{"dev-1", "tok-secret", "Studio Mac", "Den", "2026-12-15T08:00:00.000Z"};
  ASSERT_TRUE(pairing::save_record(agent.app, record).has_value());
  StatusLog status;
  LogCapture logs;
  pairing::run_or_start(agent.app, status.callback(), fast_timing());
  EXPECT_EQ(status.all(), std::vector<std::string>{"Paired as Studio Mac"});  // device_name, not display_name
  EXPECT_TRUE(logs.contains("pairing: loaded existing record for device dev-1"));
  EXPECT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1, 5s));
  EXPECT_EQ(fake.count(rpc_path("start_pairing")), 0u);
  EXPECT_NE(read(cli_file()).find("\"device_display_name\": \"Den\""), std::string::npos);  // rewritten
  EXPECT_EQ(agent.state().server.get()->device_token, "tok-secret");
}

TEST_F(PairingTest, ExistingRecordWithoutConfigurationStartsNothing) {
  ASSERT_TRUE(pairing::save_record(agent.app, {"dev-1", "t", "Studio Mac", std::nullopt, "x"}).has_value());
  ScopedEnv no_url{"ORVANTA_SUPABASE_URL", std::nullopt};
  ScopedEnv no_key{"ORVANTA_SUPABASE_ANON_KEY", std::nullopt};
  ASSERT_FALSE(backend::load_config().has_value()) << "this test needs a build without backend defaults";
  StatusLog status;
  LogCapture logs;
  pairing::run_or_start(agent.app, status.callback(), fast_timing());
  EXPECT_EQ(status.all(), std::vector<std::string>{"Paired as Studio Mac"});
  EXPECT_EQ(logs.all(),
            (std::vector<std::string>{
                "pairing: loaded existing record for device dev-1",
                "heartbeat/commands: ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY not configured — "
                "last_seen_at will not be updated and no commands will be polled"}));
  EXPECT_FALSE(agent.state().heartbeat_wake.get().has_value());
  EXPECT_FALSE(std::filesystem::exists(cli_file()));
}

TEST_F(PairingTest, NoRecordAndNoConfiguration) {
  ScopedEnv no_url{"ORVANTA_SUPABASE_URL", std::nullopt};
  ScopedEnv no_key{"ORVANTA_SUPABASE_ANON_KEY", std::nullopt};
  ASSERT_FALSE(backend::load_config().has_value()) << "this test needs a build without backend defaults";
  StatusLog status;
  LogCapture logs;
  pairing::run_or_start(agent.app, status.callback(), fast_timing());
  EXPECT_EQ(status.all(), std::vector<std::string>{"Not configured — see README"});
  EXPECT_EQ(logs.all(),
            std::vector<std::string>{"pairing: ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY not "
                                     "configured — see apps/desktop/README.md"});
}

// A fake scutil first on PATH that records its arguments and prints what the test says.
struct FakeScutil {
  TempDir dir;
  std::filesystem::path args_file = dir.path / "args";
  std::optional<ScopedEnv> path_env;
  FakeScutil(const std::string& printf_format, int exit_code) {
    std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args_file.string() + "'\nprintf '" +
                         printf_format + "'\nexit " + std::to_string(exit_code) + "\n";
    EXPECT_TRUE(files::write_atomic(dir.path / "scutil", script, 0755).has_value());
    path_env.emplace("PATH", dir.path.string() + ":/usr/bin:/bin");
  }
};

// The macOS services' device name, with scutil looked up on PATH as the Linux build does.
std::string computer_name() {
  platform::macos::Config config;
  config.paths.scutil = "scutil";
  return platform::macos::Services(config).device_name();
}

TEST(ComputerName, FromScutilOrMyMac) {
  {
    FakeScutil scutil("  Studio Mac\\n", 0);
    EXPECT_EQ(computer_name(), "Studio Mac");
    EXPECT_EQ(read(scutil.args_file), "--get\nComputerName\n");
  }
  {
    FakeScutil scutil("Studio Mac\\n", 1);
    EXPECT_EQ(computer_name(), "My Mac");
  }
  {
    FakeScutil scutil(" \\t\\n", 0);
    EXPECT_EQ(computer_name(), "My Mac");
  }
  {
    FakeScutil scutil("Caf\\351 Mac\\n", 0);  // Latin-1 é: not UTF-8
    EXPECT_EQ(computer_name(), "Caf\xef\xbf\xbd Mac");
  }
  {
    FakeScutil scutil("Caf\\303\\251 \\342\\230\\225\\n", 0);
    EXPECT_EQ(computer_name(), "Café ☕");
  }
  {
    TempDir empty;
    ScopedEnv path("PATH", empty.path.string());
    EXPECT_EQ(computer_name(), "My Mac");
  }
}

TEST_F(PairingTest, RunOrStartPairsWithTheScutilName) {
  FakeScutil scutil("Studio Mac\\n", 0);
  fake.push(rpc_path("start_pairing"), {200, "\"K7\""});
  fake.set_default(rpc_path("check_pairing"),
                   {200, R"([{"device_id":"dev-1","device_token":"tok-secret"}])"});
  StatusLog status;
  pairing::run_or_start(agent.app, status.callback(), fast_timing());  // returns at once; pairing runs on
  ASSERT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1, 5s));
  EXPECT_EQ(fake.requests(rpc_path("start_pairing")).at(0).json()["p_device_name"], "Studio Mac");
  EXPECT_EQ(status.all(), (std::vector<std::string>{"Pairing code: K7", "Paired as Studio Mac"}));
  EXPECT_EQ(pairing::load_record(agent.app)->device_name, "Studio Mac");
}

TEST_F(PairingTest, BackgroundWorkersReplaceTheWakeSenders) {
  auto [old_tx, old_rx] = wake::channel();
  agent.state().heartbeat_wake.set(std::move(old_tx));
  PairingRecord record{"dev-1", "tok-secret", "Studio Mac", std::nullopt, "x"};
  pairing::start_background_workers(agent.app, config, record, fast_timing());
  // The earlier sender was dropped: its channel is closed.
  EXPECT_EQ(old_rx.recv_timeout(1s), wake::Recv::Closed);
  ASSERT_TRUE(fake.wait_for(rpc_path("device_heartbeat"), 1, 5s));
  // A nudge reaches the new heartbeat worker at once (its interval here is 50 ms anyway, so just check
  // sending).
  EXPECT_TRUE(agent.state().heartbeat_wake.get()->send());
  EXPECT_TRUE(agent.state().commands_wake.get().has_value());
}

// Every database function except device_offline gives up after 10 s (device_offline: records_test).
TEST_F(PairingTest, TenSecondTimeOutsOfTheCloudLinkCalls) {
  for (const char* f : {"start_pairing", "check_pairing", "device_heartbeat", "device_self"})
    fake.push(rpc_path(f), {200, "null", 13s});
  using Took = std::pair<std::string, std::chrono::steady_clock::duration>;
  auto timed = [](auto call) {
    return std::async(std::launch::async, [call] {
      auto start = std::chrono::steady_clock::now();
      std::string error = call();
      return Took{error, std::chrono::steady_clock::now() - start};
    });
  };
  auto c = config;
  std::vector<std::future<Took>> calls;
  calls.push_back(timed([c] { return pairing::start_pairing(c, "m", "macos", "h").error(); }));
  calls.push_back(timed([c] { return pairing::check_pairing(c, "K7", "h").error(); }));
  calls.push_back(timed([c] { return heartbeat::send(c, "t", {}).error(); }));
  calls.push_back(timed([c] { return name_sync::device_self(c, "t").error(); }));
  for (auto& f : calls) {
    auto [error, took] = f.get();
    EXPECT_TRUE(error.starts_with("transport: ")) << error;
    EXPECT_GE(took, 9900ms);
    EXPECT_LT(took, 12s);
  }
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

using namespace std::chrono_literals;

// An idle paired hour, four hundred times faster: 1,800 polls, 240 heartbeats, 30 name syncs. Each worker
// keeps its connection, so the backend sees a handful of connections, not one per request.
TEST_F(PairingTest, AnIdleHourReusesEachWorkersConnection) {
  constexpr int kSpeedup = 400;
  pairing::Timing timing;
  timing.heartbeat.interval = 15'000ms / kSpeedup;
  timing.name_sync.first_wait = 5'000ms / kSpeedup;
  timing.name_sync.interval = 120'000ms / kSpeedup;
  commands::Timing poll;
  poll.poll_interval = 2'000ms / kSpeedup;
  PairingRecord record{"dev-1", "tok-secret", "Studio Mac", std::nullopt, "x"};
  auto [heartbeat_tx, heartbeat_rx] = wake::channel();
  auto [commands_tx, commands_rx] = wake::channel();
  agent.state().server.set(ServerCtx{config.base_url, config.anon_key, record.device_token});
  heartbeat::spawn(agent.app, config, record, std::move(heartbeat_rx), timing.heartbeat);
  name_sync::spawn(agent.app, config, record, timing.name_sync);
  std::thread loop([&, rx = std::move(commands_rx)]() mutable {
    commands::run_command_loop(agent.app, config, record, std::move(rx), poll);
  });
  std::this_thread::sleep_for(3600s / kSpeedup);
  commands_tx = wake::Sender{};  // closing the channel ends the loop
  loop.join();
  auto polls = fake.count(rpc_path("fetch_commands"));
  auto beats = fake.count(rpc_path("device_heartbeat"));
  EXPECT_GE(polls, 900u);  // the loops really ran (with jitter and scheduling, not quite 1,800)
  EXPECT_GE(beats, 120u);
  EXPECT_LE(fake.connections(), 10u) << polls << " polls, " << beats << " heartbeats";
  RecordProperty("connections", static_cast<int>(fake.connections()));
  RecordProperty("requests", static_cast<int>(fake.requests().size()));
}

}  // namespace
}  // namespace orvanta
