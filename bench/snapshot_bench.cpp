// The settings page asks for a snapshot every second while it is open. The snapshot reads cached probes: a
// disable-sleep probe that takes half a second to answer must not show in it.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fixture.h"
#include "settings/settings.h"

namespace {

namespace fs = std::filesystem;

// The agent's main loop on its own thread with the bridge started, as at launch.
struct BridgedAgent {
  orvanta::testing::TestAgent agent;
  std::thread loop;
  uint16_t port = 0;
  std::string auth;

  explicit BridgedAgent(bool slow_pmset)
      : agent(true, [slow_pmset](orvanta::testing::ServicesConfig& c, const fs::path& dir) {
          if (!slow_pmset) return;  // the fixed path is absent here: the spawn fails at once
          auto& pmset = c.paths.pmset;
          pmset = (dir / "pmset").string();
          std::ofstream(pmset) << "#!/bin/sh\nsleep 0.5\nprintf ' SleepDisabled\\t\\t0\\n'\n";
          fs::permissions(pmset, fs::perms::owner_all);
        }) {
    auto app = agent.app;
    auto started = agent.shell->start_command_bridge(
        [app](const std::string& c, const nlohmann::json& a, orvanta::platform::Reply reply) {
          orvanta::settings::invoke(app, c, a, std::move(reply));
        });
    if (!started) throw std::runtime_error(started.error());
    port = agent.shell->bridge()->port();
    auth = "Bearer " + agent.shell->bridge()->token();
    loop = std::thread([shell = agent.shell] { shell->run([] {}); });
  }
  ~BridgedAgent() {
    agent.shell->dispatch([shell = agent.shell] { shell->exit(0); });
    loop.join();
  }
};

void BM_SnapshotOverBridge(benchmark::State& state) {
  BridgedAgent b(state.range(0) != 0);
  httplib::Client client("127.0.0.1", b.port);
  client.set_keep_alive(true);   // as the page's fetches reuse one connection
  client.set_tcp_nodelay(true);  // as the browser does
  const httplib::Headers headers{{"Authorization", b.auth}};
  for (auto _ : state) {
    auto r = client.Post("/ipc/settings_snapshot", headers, "{}", "application/json");
    if (!r || r->status != 200) {
      state.SkipWithError("snapshot failed");
      break;
    }
    benchmark::DoNotOptimize(r->body.data());
  }
}
// 0: no pmset on this machine (the probe fails at once); 1: a pmset stand-in that answers after 500 ms, asked
// by a worker every two seconds while the page polls.
BENCHMARK(BM_SnapshotOverBridge)
    ->ArgName("pmset")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace
namespace {
// The same snapshot without the bridge: what the transport adds is the difference.
void BM_SnapshotDirect(benchmark::State& state) {
  orvanta::testing::TestAgent agent;
  for (auto _ : state) benchmark::DoNotOptimize(orvanta::settings::snapshot(agent.app));
}
BENCHMARK(BM_SnapshotDirect)->Unit(benchmark::kMicrosecond);
}  // namespace
