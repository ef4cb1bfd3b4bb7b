// The built agent, paired, against a backend that misbehaves at random (errors, hangs past the time-out,
// garbage, oversized bodies, a slow drip) and then heals. The agent must stay alive, keep its memory, back
// off as it promises, and be back to normal within one back-off interval of the heal.
// ORVANTA_LONG_RELIABILITY=1 stretches the misbehaving phase from one minute to ten.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>

#include "agent_process.h"
#include "base/files.h"
#include "fake_backend.h"
#include "fixture.h"
#include "sanitizers.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using testing::AgentProcess;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::rpc_path;
using testing::TempDir;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr const char* kToken = "chaostok-4b1d9e7a2c6f";
constexpr const char* kKey = "chaoskey-90a7c3e1f5b2d8";
constexpr auto kRequestTimeout = 10s;  // every backend call of the agent's loops

enum class Kind { Error, Garbage, Oversized, Hang, Drip, Healthy };

bool slow(Kind k) {
  return k == Kind::Hang || k == Kind::Drip;
}

FakeAnswer answer_of(Kind k, const std::string& healthy_body) {
  switch (k) {
    case Kind::Error:
      return {500, R"({"message":"upstream exploded"})"};
    case Kind::Garbage:
      return {200, "<html>\x01\xff not json"};
    case Kind::Oversized:
      return {200, "[\"" + std::string(3u << 20, 'x') + "\"]"};
    case Kind::Hang:
      return {200, healthy_body, kRequestTimeout + 3s};
    case Kind::Drip:
      return {.status = 200, .body = healthy_body + std::string(400, ' '), .drip = 60ms};
    case Kind::Healthy:
      break;
  }
  return {200, healthy_body};
}

// One backend function's arrivals: when each came and what it was answered.
struct Arrivals {
  std::mutex mutex;
  std::vector<std::pair<SteadyTime, Kind>> list;
  void add(Kind k) {
    std::lock_guard lock(mutex);
    list.emplace_back(std::chrono::steady_clock::now(), k);
  }
  std::vector<std::pair<SteadyTime, Kind>> all() {
    std::lock_guard lock(mutex);
    return list;
  }
};

struct ChaosBackend {
  FakeBackend fake;
  std::mutex rng_mutex;
  std::mt19937 rng;
  std::atomic<bool> healed{false};
  std::atomic<SteadyTime::rep> healed_at{0};
  Arrivals beats, polls;

  explicit ChaosBackend(uint32_t seed) : rng(seed) {
    // Heartbeats fail plainly while the backend is sick (a `false` would be a strike, not an outage).
    fake.set_handler(rpc_path("device_heartbeat"), [this](const RecordedRequest&) {
      Kind k = healed ? Kind::Healthy : Kind::Error;
      beats.add(k);
      return answer_of(k, "true");
    });
    fake.set_handler(rpc_path("fetch_commands"), [this](const RecordedRequest&) {
      Kind k = pick();
      polls.add(k);
      return answer_of(k, "[]");
    });
    fake.set_handler(rpc_path("device_self"), [this](const RecordedRequest&) {
      return answer_of(pick(), R"({"id":"dev-1","name":"Mac","display_name":null})");
    });
    fake.set_handler("/manifest.json",
                     [this](const RecordedRequest&) { return answer_of(pick(), R"({"version":"0.1.7"})"); });
    fake.set_default(rpc_path("device_offline"), {200, ""});
  }

  Kind pick() {
    if (healed) return Kind::Healthy;
    std::lock_guard lock(rng_mutex);
    return static_cast<Kind>(std::uniform_int_distribution<int>(0, 4)(rng));
  }
  void heal() {
    healed_at = std::chrono::steady_clock::now().time_since_epoch().count();
    healed = true;
  }
  SteadyTime heal_time() const { return SteadyTime(SteadyTime::duration(healed_at.load())); }
};

long rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

double secs(SteadyTime::duration d) {
  return std::chrono::duration<double>(d).count();
}

// The base wait after the n-th consecutive failure: 2, 4, 8, 16, then 30 s.
double backoff_secs(size_t n) {
  return n >= 5 ? 30.0 : static_cast<double>(1u << n);
}

// Each gap between failed requests is the jittered back-off (0.85 to 1.15 of the base), plus the
// request's own time when the answer never came in time.
void expect_backoff_sequence(const std::vector<std::pair<SteadyTime, Kind>>& arrivals, SteadyTime healed,
                             const char* what) {
  size_t checked = 0;
  for (size_t i = 0; i + 1 < arrivals.size() && arrivals[i + 1].first < healed; ++i) {
    const double base = backoff_secs(i + 1);
    const double spent = slow(arrivals[i].second) ? secs(kRequestTimeout) : 0.0;
    const double gap = secs(arrivals[i + 1].first - arrivals[i].first);
    EXPECT_GE(gap, spent + 0.85 * base - 0.1) << what << " gap " << i + 1;
    EXPECT_LE(gap, spent + 1.15 * base + 1.5) << what << " gap " << i + 1;
    ++checked;
  }
  EXPECT_GE(checked, 3u) << what;
}

TEST(Chaos, AgentSurvivesABackendThatMisbehavesThenHeals) {
  const bool long_run = std::getenv("ORVANTA_LONG_RELIABILITY") != nullptr;
  const auto sick_for = long_run ? 600s : 60s;
  const uint32_t seed = std::random_device{}();
  std::cerr << "chaos seed " << seed << "\n";

  TempDir home;
  auto bin = home.path / "bin";
  std::filesystem::create_directories(bin);
  ASSERT_TRUE(files::write_atomic(bin / "xdg-open", "#!/bin/sh\nexit 0\n", 0755).has_value());
  auto data = home.path / ".local/share/com.orvanta.desktop";
  std::filesystem::create_directories(data);
  nlohmann::ordered_json record = {{"device_id", "dev-1"},
                                   {"device_token", kToken},
                                   {"device_name", "Mac"},
                                   {"display_name", nullptr},
                                   {"paired_at", "2026-12-15T09:00:00.000Z"}};
  ASSERT_TRUE(files::write_atomic(data / "pairing.json", record.dump(2), 0600).has_value());

  ChaosBackend backend(seed);
  AgentProcess agent({"HOME=" + home.path.string(), "PATH=" + bin.string() + ":/usr/bin:/bin",
                      "ORVANTA_SUPABASE_URL=" + backend.fake.url(),
                      std::string("ORVANTA_SUPABASE_ANON_KEY=") + kKey,
                      "ORVANTA_UPDATE_MANIFEST_URL=" + backend.fake.url() + "/manifest.json",
                      "ORVANTA_POSTHOG_HOST=" + backend.fake.url(),
                      "ORVANTA_DASHBOARD_URL=" + backend.fake.url() + "/dashboard"});
  const auto started = std::chrono::steady_clock::now();

  std::this_thread::sleep_for(10s);  // warm-up: every worker has run and failed at least once
  const long rss_warm = rss_kib(agent.pid());
  long rss_peak = rss_warm;
  while (std::chrono::steady_clock::now() - started < sick_for) {
    std::this_thread::sleep_for(1s);
    rss_peak = std::max(rss_peak, rss_kib(agent.pid()));
  }
  const long rss_sick = rss_kib(agent.pid());
  backend.heal();

  // Healed: the next heartbeat and poll succeed, at the latest one back-off interval (and one request
  // still in flight) after the heal.
  const auto limit = kRequestTimeout + 30s * 115 / 100 + 2s;
  auto after_heal = [&](Arrivals& a) {
    for (const auto& [at, kind] : a.all())
      if (at >= backend.heal_time()) return std::optional(at);
    return std::optional<SteadyTime>();
  };
  for (int i = 0; i < 500 && !(after_heal(backend.beats) && after_heal(backend.polls)); ++i)
    std::this_thread::sleep_for(100ms);
  auto beat = after_heal(backend.beats);
  auto poll = after_heal(backend.polls);
  ASSERT_TRUE(beat && poll) << agent.text();
  EXPECT_LE(*beat - backend.heal_time(), limit);
  EXPECT_LE(*poll - backend.heal_time(), limit);
  // Back to the normal two-second poll.
  ASSERT_TRUE(backend.fake.wait_for(rpc_path("fetch_commands"), backend.polls.all().size() + 2, 8s));

  EXPECT_FALSE(agent.wait_exit(0ms).has_value()) << "the agent died\n" << agent.text();
  EXPECT_TRUE(std::filesystem::exists(data / "pairing.json")) << "an outage is not an unpair";
  std::cerr << "chaos: " << backend.beats.all().size() << " heartbeats, " << backend.polls.all().size()
            << " polls; RSS warm " << rss_warm << " KiB, peak " << rss_peak << " KiB, end of outage "
            << rss_sick << " KiB\n";
  if (testing::kMemoryFiguresMeaningful) {
    EXPECT_LT(rss_sick - rss_warm, 1024) << "RSS grew by more than 1 MiB";
  }

  expect_backoff_sequence(backend.beats.all(), backend.heal_time(), "heartbeat");
  expect_backoff_sequence(backend.polls.all(), backend.heal_time(), "poll");
  const std::string log = agent.text();
  EXPECT_EQ(log.find(kToken), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace orvanta
