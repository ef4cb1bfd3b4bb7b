// The built agent against the fake backend: first launch with an empty HOME pairs when the code is claimed,
// heartbeats at once, writes its records, sends the offline beacon on SIGTERM, and starts paired next time.
// Its standard error never carries the device token or the key. The agent runs with the macOS services, whose
// answers do not depend on this machine: no scutil at its fixed path names the device "My Mac".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>

#include "agent_process.h"
#include "base/files.h"
#include "cloud/records.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::rpc_path;
using testing::TempDir;

constexpr const char* kToken = "devtok-7f3a9c1e5b2d4f6a8c0e";
constexpr const char* kKey = "anonkey-0123456789abcdefghijklmnopqrstuvwxyzAB";  // 46 characters

struct CloudAgent {
  TempDir home;
  std::filesystem::path bin = home.path / "bin";
  FakeBackend fake;
  std::shared_ptr<std::atomic<bool>> claimed = std::make_shared<std::atomic<bool>>(false);

  CloudAgent() {
    std::filesystem::create_directories(bin);
    // xdg-open must not open a real browser for the first-launch window.
    EXPECT_TRUE(files::write_atomic(bin / "xdg-open", "#!/bin/sh\nexit 0\n", 0755).has_value());
    fake.set_default(rpc_path("start_pairing"), {200, "\"K7-Q2\""});
    fake.set_handler(rpc_path("check_pairing"), [c = claimed](const RecordedRequest&) {
      if (!c->load()) return FakeAnswer{200, "[]"};
      return FakeAnswer{200, std::string(R"([{"device_id":"dev-1","device_token":")") + kToken + "\"}]"};
    });
    fake.set_default(rpc_path("device_heartbeat"), {200, "true"});
    fake.set_default(rpc_path("device_self"), {200, "null"});
    fake.set_default(rpc_path("fetch_commands"), {200, "[]"});
    fake.set_default(rpc_path("device_offline"), {200, ""});
  }

  std::vector<std::string> env() const {
    // Every address the agent may reach points at the fake, so nothing leaves the machine.
    return {"HOME=" + home.path.string(),
            "PATH=" + bin.string() + ":/usr/bin:/bin",
            "ORVANTA_SUPABASE_URL=" + fake.url(),
            std::string("ORVANTA_SUPABASE_ANON_KEY=") + kKey,
            "ORVANTA_UPDATE_MANIFEST_URL=" + fake.url() + "/manifest.json",
            "ORVANTA_POSTHOG_HOST=" + fake.url(),
            "ORVANTA_DASHBOARD_URL=" + fake.url() + "/dashboard"};
  }
  std::filesystem::path data_dir() const { return home.path / ".local/share/com.orvanta.desktop"; }
};

void expect_no_secrets(AgentProcess& agent) {
  std::string text = agent.text();
  EXPECT_EQ(text.find(kToken), std::string::npos) << text;
  EXPECT_EQ(text.find(kKey), std::string::npos) << text;
}

bool has_line(AgentProcess& agent, const std::string& line, std::chrono::milliseconds timeout) {
  return agent.wait_for_line([&](const std::string& l) { return l == line; }, timeout);
}

TEST(CloudProcess, PairsHeartbeatsAndComesBackPaired) {
  CloudAgent cloud;
  {
    AgentProcess agent(cloud.env(), ORVANTA_DESKTOP_MACOS_BIN);
    ASSERT_TRUE(cloud.fake.wait_for(rpc_path("start_pairing"), 1, 10s)) << agent.text();
    auto start = cloud.fake.requests(rpc_path("start_pairing"))[0];
    EXPECT_EQ(start.json()["p_device_name"], "My Mac");
    EXPECT_EQ(start.json()["p_platform"], "macos");
    EXPECT_EQ(start.header("apikey"), kKey);
    ASSERT_TRUE(has_line(agent, "pairing: code = K7-Q2", 5s)) << agent.text();

    // Not claimed at the first poll (3 s later); claimed at the next.
    ASSERT_TRUE(cloud.fake.wait_for(rpc_path("check_pairing"), 1, 10s)) << agent.text();
    EXPECT_EQ(cloud.fake.count(rpc_path("device_heartbeat")), 0u);
    cloud.claimed->store(true);
    ASSERT_TRUE(has_line(agent, "pairing: stored token for device dev-1 as \"My Mac\"", 10s)) << agent.text();
    auto paired = std::chrono::steady_clock::now();
    // Heartbeating starts at once.
    ASSERT_TRUE(cloud.fake.wait_for(rpc_path("device_heartbeat"), 1, 2s)) << agent.text();
    EXPECT_LT(std::chrono::steady_clock::now() - paired, 2s);
    auto beat = cloud.fake.requests(rpc_path("device_heartbeat"))[0];
    EXPECT_EQ(beat.json()["p_device_token"], kToken);
    EXPECT_EQ(beat.json()["p_app_version"], "0.1.7");

    // The hash sent with the claim is the one sent with the code.
    for (const auto& c : cloud.fake.requests(rpc_path("check_pairing")))
      EXPECT_EQ(c.json()["p_claim_token_hash"], start.json()["p_claim_token_hash"]);

    auto record_file = cloud.data_dir() / "pairing.json";
    auto record = pairing::parse_record(files::read_all(record_file).value_or(""));
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->device_id, "dev-1");
    EXPECT_EQ(record->device_token, kToken);
    EXPECT_EQ(record->device_name, "My Mac");
    EXPECT_EQ(testing::file_mode(record_file), 0600u);
    auto cli_file = cloud.home.path / ".orvanta" / "config";
    EXPECT_EQ(files::read_all(cli_file).value_or(""),
              pairing::cli_config_text({cloud.fake.url(), kKey}, *record));
    EXPECT_EQ(testing::file_mode(cli_file), 0600u);
    EXPECT_EQ(testing::file_mode(cli_file.parent_path()), 0700u);

    // Quit: the offline beacon with the device's token, then exit 0.
    agent.signal(SIGTERM);
    auto status = agent.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->text(), "exit status: 0") << agent.text();
    auto offline = cloud.fake.requests(rpc_path("device_offline"));
    ASSERT_EQ(offline.size(), 1u);
    EXPECT_EQ(offline[0].body, std::string(R"({"p_device_token":")") + kToken + "\"}");
    EXPECT_TRUE(has_line(agent, "offline beacon: device dev-1 marked offline", 1s)) << agent.text();
    expect_no_secrets(agent);
  }
  {
    // Second launch: the record is found, no pairing request, heartbeat at once.
    size_t beats = cloud.fake.count(rpc_path("device_heartbeat"));
    AgentProcess agent(cloud.env(), ORVANTA_DESKTOP_MACOS_BIN);
    ASSERT_TRUE(has_line(agent, "pairing: loaded existing record for device dev-1", 10s)) << agent.text();
    ASSERT_TRUE(cloud.fake.wait_for(rpc_path("device_heartbeat"), beats + 1, 3s)) << agent.text();
    EXPECT_EQ(cloud.fake.count(rpc_path("start_pairing")), 1u);
    agent.signal(SIGTERM);
    ASSERT_TRUE(agent.wait_exit().has_value());
    expect_no_secrets(agent);
  }
}

TEST(CloudProcess, AnUnpairedAgentSendsNoOfflineBeacon) {
  CloudAgent cloud;
  AgentProcess agent(cloud.env(), ORVANTA_DESKTOP_MACOS_BIN);
  ASSERT_TRUE(cloud.fake.wait_for(rpc_path("start_pairing"), 1, 10s)) << agent.text();
  EXPECT_EQ(cloud.fake.requests(rpc_path("start_pairing"))[0].json()["p_device_name"], "My Mac");
  agent.signal(SIGTERM);
  ASSERT_TRUE(agent.wait_exit().has_value());
  EXPECT_EQ(cloud.fake.count(rpc_path("device_offline")), 0u);  // not paired: no beacon
  expect_no_secrets(agent);
}

}  // namespace
}  // namespace orvanta
