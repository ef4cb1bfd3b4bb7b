// The idle tick runs every second for the agent's whole life; the icon render runs on state changes.
#include <benchmark/benchmark.h>

#include "app/status_icon.h"
#include "fixture.h"
#include "tray/tick.h"

namespace {

void BM_IdleTick(benchmark::State& state) {
  orvanta::testing::TestAgent agent;
  // A tick on its thread, then the tray redrawn on the main thread, as every second.
  for (auto _ : state) {
    agent.fake_clock->advance(std::chrono::seconds(1));
    orvanta::tick(agent.app);
    agent.shell->run_pending_tasks();
  }
}
BENCHMARK(BM_IdleTick);

void BM_RenderStatusIcon(benchmark::State& state) {
  const auto& glyph = orvanta::status_icon::mark_glyph();
  auto dot = orvanta::status_icon::dot_for(orvanta::ConnState::Offline);
  for (auto _ : state) {
    auto out = orvanta::status_icon::render_status_icon(glyph.rgba, glyph.width, glyph.height, true, dot);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RenderStatusIcon);

}  // namespace
