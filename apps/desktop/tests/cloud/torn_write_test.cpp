// Torn-write injection of the pairing record and the CLI configuration. The reliability driver starts like a
// paired agent (load pairing.json, rewrite ~/.orvanta/config) and then runs the real name-sync step in a
// tight loop against a backend whose device_self names the device anew on every call, so the two files are
// being rewritten almost all the time. It is killed with SIGKILL after a random delay and started again, many
// times. After every kill the record must load with the agent's loader and hold one consistent rename, and
// the CLI configuration must parse (for the command-line program too) with the same values; both stay 0600.
//
// ORVANTA_LONG_RELIABILITY=1 raises the number of kills; ORVANTA_RELIABILITY_SEED replays a run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/files.h"
#include "cloud/records.h"
#include "drivers/driver_process.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DriverProcess;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::rpc_path;

constexpr const char* kToken = "device-token-torn-7c1d";
constexpr const char* kKey = "anon-key-torn";
const pairing::PairingRecord kFirst{"device-1", kToken, "Mac 0", std::nullopt, "2026-01-01T00:00:00.000Z"};

// The n-th name the backend gives: lengths vary widely, so a torn or stale-tailed file cannot pass as whole.
std::string display_name_for(uint64_t n) {
  return "Desk " + std::to_string(n) + "/" + std::string((n * 7919) % 3000, static_cast<char>('a' + n % 26));
}
std::string device_name_for(uint64_t n) {
  return "Mac " + std::to_string(n);
}

// The rename number a pair of names stands for, if the pair is one the backend gave (0: the first record).
std::optional<uint64_t> rename_number(const std::string& device_name,
                                      const std::optional<std::string>& display) {
  if (!display) return device_name == kFirst.device_name ? std::optional<uint64_t>(0) : std::nullopt;
  constexpr std::string_view kDesk = "Desk ";
  uint64_t n = 0;
  const char* digits = display->data() + std::min(display->size(), kDesk.size());
  auto [end, ec] = std::from_chars(digits, display->data() + display->size(), n);
  if (!display->starts_with(kDesk) || ec != std::errc() || end == digits) return std::nullopt;
  if (*display != display_name_for(n) || device_name != device_name_for(n)) return std::nullopt;
  return n;
}

struct TornRun {
  uint64_t seed = testing::reliability_seed();
  std::mt19937_64 rng{seed};
  testing::TestAgent agent;
  std::filesystem::path home = agent.dir.path / "home";
  std::filesystem::path config_file = home / ".orvanta" / "config";
  std::filesystem::path logs = agent.dir.path / "logs";
  std::shared_ptr<std::atomic<uint64_t>> served = std::make_shared<std::atomic<uint64_t>>(0);

  size_t kills = 0, unloadable_records = 0, unparseable_configs = 0, cli_refusals = 0,
         renamed_between_kills = 0;
  uint64_t last_seen = 0;

  TornRun() {
    std::filesystem::create_directories(logs);
    EXPECT_TRUE(pairing::save_record(agent.app, kFirst).has_value());
    std::filesystem::create_directories(home / ".orvanta");
    EXPECT_TRUE(files::write_atomic(config_file,
                                    pairing::cli_config_text({"http://127.0.0.1:1", kKey}, kFirst),
                                    pairing::kSecretFileMode)
                    .has_value());
  }

  std::unique_ptr<FakeBackend> serve() {
    auto fake = std::make_unique<FakeBackend>();
    fake->set_handler(rpc_path("device_self"), [served = served](const RecordedRequest&) {
      uint64_t n = ++*served;
      return FakeAnswer{
          200, json{{"id", "device-1"}, {"name", device_name_for(n)}, {"display_name", display_name_for(n)}}
                   .dump()};
    });
    return fake;
  }

  std::filesystem::path log_of(size_t n) const { return logs / ("driver-" + std::to_string(n) + ".log"); }

  // pairing.json after a kill: it loads and holds one rename. Returns that rename's number.
  std::optional<uint64_t> check_record(size_t n) {
    auto record = pairing::load_record(agent.app);
    if (!record) {
      ++unloadable_records;
      ADD_FAILURE() << "kill " << n << ": pairing.json does not load:\n"
                    << testing::read_text(agent.data_dir() / pairing::kRecordFile);
      return std::nullopt;
    }
    EXPECT_EQ(testing::file_mode(agent.data_dir() / pairing::kRecordFile), 0600u);
    EXPECT_EQ(record->device_id, kFirst.device_id);
    EXPECT_EQ(record->device_token, kFirst.device_token);
    EXPECT_EQ(record->paired_at, kFirst.paired_at);
    auto number = rename_number(record->device_name, record->display_name);
    EXPECT_TRUE(number.has_value()) << "kill " << n
                                    << ": names from no single rename: " << record->device_name;
    return number;
  }

  // The CLI configuration after a kill: it parses, holds every member and one rename. Returns the device's
  // label as the command-line program shows it.
  std::optional<std::string> check_config(size_t n) {
    json config = json::parse(testing::read_text(config_file), nullptr, false);
    bool parsed = config.is_object() && config.size() == 7 && config.value("device_token", "") == kToken &&
                  config.value("device_id", "") == kFirst.device_id &&
                  config.value("supabase_anon_key", "") == kKey &&
                  config.value("paired_at", "") == kFirst.paired_at && config["supabase_url"].is_string() &&
                  config["device_name"].is_string() &&
                  (config["device_display_name"].is_string() || config["device_display_name"].is_null());
    if (!parsed) {
      ++unparseable_configs;
      ADD_FAILURE() << "kill " << n << ": CLI configuration does not parse:\n"
                    << testing::read_text(config_file);
      return std::nullopt;
    }
    EXPECT_EQ(testing::file_mode(config_file), 0600u);
    auto display = config["device_display_name"].is_null()
                       ? std::nullopt
                       : std::optional<std::string>(config["device_display_name"].get<std::string>());
    auto name = config["device_name"].get<std::string>();
    EXPECT_TRUE(rename_number(name, display).has_value())
        << "kill " << n << ": CLI configuration names from no single rename";
    return pairing::resolved_name(name, display);
  }

  // The command-line program reads the configuration as its users do. Its backend (the killed driver's fake)
  // is gone, so it stops after naming the device; a configuration it cannot use stops it before.
  void check_with_cli(size_t n, const std::optional<std::string>& label) {
    auto out = logs / ("cli-" + std::to_string(n) + ".log");
    auto cli = DriverProcess::start({ORVANTA_CLI_BIN, "status"},
                                    testing::environment_with({"HOME=" + home.string()}), out);
    ASSERT_TRUE(cli.has_value()) << cli.error();
    EXPECT_TRUE(cli->wait_exit(10s).has_value()) << "orvanta status did not finish";
    auto lines = testing::read_lines(out);
    bool refused = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
                     return l.find("not a valid configuration") != std::string::npos;
                   }) != lines.end();
    cli_refusals += refused;
    EXPECT_FALSE(refused) << "kill " << n << ": orvanta status:\n" << testing::read_text(out);
    if (label) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), "Device: " + *label), lines.end())
          << "kill " << n << ": orvanta status:\n"
          << testing::read_text(out);
    }
  }

  bool kill_once(std::chrono::microseconds delay) {
    size_t n = kills;
    auto fake = serve();
    auto env = testing::environment_with({"HOME=" + home.string(), "ORVANTA_SUPABASE_URL=" + fake->url(),
                                          std::string("ORVANTA_SUPABASE_ANON_KEY=") + kKey});
    auto driver = DriverProcess::start(
        {ORVANTA_RELIABILITY_DRIVER, "rename", agent.data_dir().string(), "60"}, env, log_of(n));
    if (!driver) {
      ADD_FAILURE() << driver.error();
      return false;
    }
    // Most kills count their delay from the driver's first request, so they land among its renames however
    // slowly it starts (a sanitizer build on a busy machine); every fourth counts from the start and may land
    // in the start-up write of the CLI configuration.
    if (n % 4 != 0) (void)fake->wait_for(rpc_path("device_self"), 1, std::chrono::seconds(10));
    std::this_thread::sleep_for(delay);
    if (auto st = driver->exited()) {
      ADD_FAILURE() << "driver " << n << " exited by itself (status " << *st << "):\n"
                    << testing::read_text(log_of(n));
      return false;
    }
    EXPECT_TRUE(testing::killed_by_sigkill(driver->kill_and_reap()));
    fake.reset();
    ++kills;
    auto number = check_record(n);
    check_with_cli(n, check_config(n));
    if (number && *number != last_seen) ++renamed_between_kills;
    if (number) last_seen = *number;
    return true;
  }

  // Temporary files that kills in the middle of a write left beside the two files.
  size_t stray_temporaries() const {
    size_t count = 0;
    for (const auto& d : {agent.data_dir(), home / ".orvanta"})
      for (const auto& e : std::filesystem::directory_iterator(d))
        count += e.path().filename().string().find(".tmp-") != std::string::npos;
    return count;
  }
};

TEST(TornWrite, PairingRecordAndCliConfigLoadAfterEveryKill) {
  TornRun run;
  const size_t target = testing::long_reliability_run() ? 500 : 150;
  std::printf("[ torn ] seed %llu (ORVANTA_RELIABILITY_SEED to replay), %zu kills\n",
              static_cast<unsigned long long>(run.seed), target);
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + (testing::long_reliability_run() ? 20min : 60s);
  std::uniform_int_distribution<int> delay_us(2'000, 150'000);
  while (run.kills < target && std::chrono::steady_clock::now() < deadline)
    if (!run.kill_once(std::chrono::microseconds(delay_us(run.rng)))) break;
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::printf(
      "[ torn ] %zu kills in %lld ms; %llu renames served, the record changed between kills %zu times; "
      "unloadable records %zu, unparseable CLI configs %zu (refused by orvanta status %zu); temporary files "
      "left by kills mid-write %zu\n",
      run.kills, static_cast<long long>(elapsed.count()), static_cast<unsigned long long>(run.served->load()),
      run.renamed_between_kills, run.unloadable_records, run.unparseable_configs, run.cli_refusals,
      run.stray_temporaries());
  EXPECT_GE(run.kills, target) << "seed " << run.seed;
  EXPECT_EQ(run.unloadable_records, 0u) << "seed " << run.seed;
  EXPECT_EQ(run.unparseable_configs, 0u) << "seed " << run.seed;
  EXPECT_EQ(run.cli_refusals, 0u) << "seed " << run.seed;
  // The kills must have hit a loop that was really rewriting the files.
  EXPECT_GE(run.renamed_between_kills, target / 2) << "seed " << run.seed;
}

}  // namespace
}  // namespace orvanta
