// device_self, and renames applied or refused by the name-sync worker.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "cloud/name_sync.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using name_sync::DeviceSelf;
using pairing::PairingRecord;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::LogCapture;
using testing::rpc_path;
using testing::ScopedEnv;
using testing::TestAgent;

std::string read(const std::filesystem::path& p) {
  return files::read_all(p).value_or("<unreadable>");
}

const std::string kSelf = rpc_path("device_self");
const PairingRecord kPlain{"dev-1", "tok-secret", "Studio Mac", std::nullopt, "2026-12-15T09:00:00.000Z"};
const PairingRecord kNamed{"dev-1", "tok-secret", "Studio Mac", "Den", "2026-12-15T09:00:00.000Z"};

struct NameSyncTest : ::testing::Test {
  TestAgent agent;
  FakeBackend fake;
  std::filesystem::path home = agent.dir.path / "home";
  ScopedEnv home_env{"HOME", home.string()};
  backend::SupabaseConfig config{fake.url(), "anon-key"};
  name_sync::Worker worker{config, kPlain};

  std::filesystem::path record_file() const { return agent.data_dir() / "pairing.json"; }
  std::filesystem::path cli_file() const { return home / ".orvanta" / "config"; }
  void start_with(const PairingRecord& record) {
    worker.record = record;
    ASSERT_TRUE(pairing::save_record(agent.app, record).has_value());
    ASSERT_TRUE(pairing::save_cli_config(agent.app, config, record).has_value());
  }
  std::chrono::milliseconds poll(const std::string& body) {
    fake.push(kSelf, {200, body});
    return name_sync::step(agent.app, worker);
  }
};

TEST(NameSyncTiming, FirstCheckAfterFiveSecondsThenEveryTwoMinutes) {
  name_sync::Timing t;
  EXPECT_EQ(t.first_wait, 5s);
  EXPECT_EQ(t.interval, 120s);
}

TEST_F(NameSyncTest, DeviceSelfRequestAndParsing) {
  fake.push(kSelf, {200, "null"});
  fake.push(kSelf, {200, R"({"id":"dev-1","name":"M","display_name":"D","extra":true})"});
  fake.push(kSelf, {200, R"({"id":"dev-1","name":"M"})"});
  fake.push(kSelf, {200, R"({"id":"dev-1","name":"M","display_name":null})"});
  fake.push(kSelf, {200, R"({"id":"dev-1"})"});
  fake.push(kSelf, {200, R"({"id":1,"name":"M"})"});
  fake.push(kSelf, {200, R"({"id":"dev-1","name":"M","display_name":3})"});
  fake.push(kSelf, {200, "[]"});
  fake.push(kSelf, {200, "null x"});
  fake.push(kSelf, {404, "gone"});
  EXPECT_EQ(name_sync::device_self(config, "tok-secret").value(), std::nullopt);
  EXPECT_EQ(name_sync::device_self(config, "t").value(), (DeviceSelf{"dev-1", "M", "D"}));
  EXPECT_EQ(name_sync::device_self(config, "t").value(), (DeviceSelf{"dev-1", "M", std::nullopt}));
  EXPECT_EQ(name_sync::device_self(config, "t").value(), (DeviceSelf{"dev-1", "M", std::nullopt}));
  EXPECT_EQ(name_sync::device_self(config, "t").error(),
            R"(parse device_self result: missing field `name` (body: {"id":"dev-1"}))");
  EXPECT_EQ(
      name_sync::device_self(config, "t").error(),
      R"(parse device_self result: invalid type for `id`: number, expected a string (body: {"id":1,"name":"M"}))");
  EXPECT_EQ(
      name_sync::device_self(config, "t").error(),
      R"(parse device_self result: invalid type for `display_name`: number, expected a string or null (body: {"id":"dev-1","name":"M","display_name":3}))");
  EXPECT_EQ(name_sync::device_self(config, "t").error(),
            "parse device_self result: invalid type: array, expected an object or null (body: [])");
  auto trailing = name_sync::device_self(config, "t");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().starts_with("parse device_self result: ")) << trailing.error();
  EXPECT_TRUE(trailing.error().ends_with("(body: null x)")) << trailing.error();
  EXPECT_EQ(name_sync::device_self(config, "t").error(), "HTTP 404: gone");

  auto req = fake.requests(kSelf).at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.path, "/rest/v1/rpc/device_self");
  EXPECT_EQ(testing::backend_headers(req),
            (std::vector<std::string>{"apikey: anon-key", "Authorization: Bearer anon-key",
                                      "Content-Type: application/json"}));
  EXPECT_EQ(req.body, R"({"p_device_token":"tok-secret"})");
}

TEST_F(NameSyncTest, BlankDisplayNameAgainstNoneChangesNothing) {
  start_with(kPlain);
  std::filesystem::remove(record_file());  // any write would show up as a new file
  LogCapture logs;
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Studio Mac","display_name":"   "})"), 120s);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_TRUE(logs.all().empty());
}

TEST_F(NameSyncTest, PaddedSameNameChangesNothing) {
  start_with(kNamed);
  std::filesystem::remove(record_file());
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Studio Mac","display_name":"  Den \t"})"), 120s);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(worker.record, kNamed);
}

TEST_F(NameSyncTest, BackendNameAloneIsNotApplied) {
  start_with(kPlain);
  std::filesystem::remove(record_file());
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Renamed Mac","display_name":null})"), 120s);
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Renamed Mac"})"), 120s);
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_EQ(worker.record, kPlain);
}

TEST_F(NameSyncTest, NewDisplayNameIsApplied) {
  start_with(kPlain);
  LogCapture logs;
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Backend Mac","display_name":"  Office  "})"), 120s);
  PairingRecord expected = kPlain;
  expected.display_name = "Office";
  expected.device_name = "Backend Mac";
  EXPECT_EQ(worker.record, expected);
  EXPECT_EQ(pairing::load_record(agent.app), expected);
  EXPECT_EQ(read(record_file()),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"device_name\": \"Backend Mac\",\n"
            "  \"display_name\": \"Office\",\n"
            "  \"paired_at\": \"2026-12-15T09:00:00.000Z\"\n"
            "}");
  EXPECT_EQ(read(cli_file()), pairing::cli_config_text(config, expected));
  EXPECT_EQ(logs.all(), std::vector<std::string>{"name_sync: device renamed \"Studio Mac\" -> \"Office\""});
}

TEST_F(NameSyncTest, ClearedDisplayNameFallsBackToTheBackendName) {
  start_with(kNamed);
  LogCapture logs;
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Backend Mac","display_name":null})"), 120s);
  EXPECT_EQ(worker.record.display_name, std::nullopt);
  EXPECT_EQ(worker.record.device_name, "Backend Mac");
  EXPECT_EQ(pairing::load_record(agent.app), worker.record);
  EXPECT_NE(read(cli_file()).find("\"device_display_name\": null"), std::string::npos);
  EXPECT_EQ(logs.all(), std::vector<std::string>{"name_sync: device renamed \"Den\" -> \"Backend Mac\""});
}

TEST_F(NameSyncTest, NotAppliedOnceShuttingDown) {
  start_with(kPlain);
  agent.state().shutting_down.store(true);
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Studio Mac","display_name":"Office"})"), 120s);
  EXPECT_EQ(worker.record, kPlain);
  EXPECT_EQ(pairing::load_record(agent.app), kPlain);
}

TEST_F(NameSyncTest, FailedSaveIsRetriedAtTheNextPoll) {
  start_with(kPlain);
  std::filesystem::remove(record_file());
  std::filesystem::create_directories(record_file() / "inner");  // pairing.json cannot be replaced
  LogCapture logs;
  const std::string self = R"({"id":"dev-1","name":"Studio Mac","display_name":"Office"})";
  EXPECT_EQ(poll(self), 120s);
  EXPECT_EQ(poll(self), 120s);
  EXPECT_EQ(worker.record, kPlain);
  const std::string failed =
      "name_sync: save pairing record failed: Is a directory (os error 21) (will retry next poll)";
  EXPECT_EQ(logs.all(), (std::vector<std::string>{failed, failed}));
  std::filesystem::remove_all(record_file());
  EXPECT_EQ(poll(self), 120s);
  EXPECT_EQ(worker.record.display_name, "Office");
  EXPECT_EQ(pairing::load_record(agent.app), worker.record);
  EXPECT_EQ(logs.all().back(), "name_sync: device renamed \"Studio Mac\" -> \"Office\"");
}

TEST_F(NameSyncTest, FailedCliConfigWriteIsOnlyLogged) {
  start_with(kPlain);
  std::filesystem::remove(cli_file());
  std::filesystem::create_directories(cli_file() / "inner");
  LogCapture logs;
  EXPECT_EQ(poll(R"({"id":"dev-1","name":"Studio Mac","display_name":"Office"})"), 120s);
  EXPECT_EQ(worker.record.display_name, "Office");
  EXPECT_EQ(logs.all(), (std::vector<std::string>{
                            "name_sync: CLI config write failed: Is a directory (os error 21) (non-fatal)",
                            "name_sync: device renamed \"Studio Mac\" -> \"Office\""}));
}

TEST_F(NameSyncTest, BackoffOnErrorsThenBackToTwoMinutes) {
  start_with(kPlain);
  for (int i = 0; i < 6; ++i) fake.push(kSelf, {500, "down"});
  LogCapture logs;
  std::vector<std::chrono::milliseconds> waits;
  for (int i = 0; i < 6; ++i) waits.push_back(name_sync::step(agent.app, worker));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 4s, 8s, 16s, 30s, 30s}));
  EXPECT_EQ(worker.failures, 6u);
  EXPECT_EQ(poll("null"), 120s);
  EXPECT_EQ(worker.failures, 0u);
  auto lines = logs.all();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "name_sync: HTTP 500: down"), 6);
  EXPECT_EQ(lines.size(), 6u);  // null: no message
}

TEST_F(NameSyncTest, WorkerWaitsFirstThenPollsUntilShuttingDown) {
  start_with(kPlain);
  fake.set_default(kSelf, {200, R"({"id":"dev-1","name":"Studio Mac","display_name":"Office"})"});
  name_sync::Timing timing;
  timing.first_wait = 300ms;
  timing.interval = 20ms;
  auto started = std::chrono::steady_clock::now();
  std::thread worker_thread([&] { name_sync::run(agent.app, config, kPlain, timing); });
  ASSERT_TRUE(fake.wait_for(kSelf, 1, 5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);  // 0.85 × 300 ms at the least
  ASSERT_TRUE(fake.wait_for(kSelf, 4, 5s));
  agent.state().shutting_down.store(true);
  worker_thread.join();
  // Applied once; later polls find the same name and change nothing.
  EXPECT_EQ(pairing::load_record(agent.app)->display_name, "Office");
}

TEST_F(NameSyncTest, ShuttingDownDuringTheWaitSendsNothing) {
  name_sync::Timing timing;
  timing.first_wait = 100ms;
  std::thread worker_thread([&] { name_sync::run(agent.app, config, kPlain, timing); });
  agent.state().shutting_down.store(true);
  worker_thread.join();
  EXPECT_EQ(fake.count(kSelf), 0u);
}

}  // namespace
}  // namespace orvanta
