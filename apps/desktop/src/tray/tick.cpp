#include "tray/tick.h"

#include "app/events.h"
#include "app/status.h"
#include "app/tray_view.h"
#include "base/log.h"
#include "base/threads.h"
#include "commands/keep_awake.h"
#include "sys/allocator.h"

namespace orvanta {
namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

constexpr auto kTickGapReported = milliseconds(1'500);
constexpr auto kWakeGap = milliseconds(3'000);
// Once a minute the tick thread hands freed heap pages back, and the pages of its own stack that a rare deep
// tick used; with nothing freed meanwhile that costs microseconds.
constexpr int kTicksPerRelease = 60;

void detect_wake_gap(const AppHandle& app) {
  AppState& st = app->state();
  WallTime now = app->clock().wall();
  auto gap = st.last_tick_wall.with([&](WallTime& last) {
    auto g = now - last;
    last = now;
    return g.count() < 0 ? std::chrono::system_clock::duration::zero() : g;
  });
  auto gap_ms = duration_cast<milliseconds>(gap);
  if (gap_ms >= kTickGapReported) logf("tick gap {}.{:03}s", gap_ms.count() / 1000, gap_ms.count() % 1000);
  if (gap_ms <= kWakeGap) return;
  size_t n = events::reconcile_pending(app, "wake_reconcile");
  logf("wake gap {}s: reconciled {} pending event(s)", gap_ms.count() / 1000, n);
  for (auto* channel : {&st.heartbeat_wake, &st.commands_wake}) {
    if (auto sender = channel->get()) sender->send();
  }
}

}  // namespace

void tick(const AppHandle& app) {
  detect_wake_gap(app);
  expire_keep_awake(app);
  status::refresh_appearance(app);
  refresh_tray_if_changed(app);
}

void start_tick_thread(const AppHandle& app) {
  spawn_or_abort([app] {
    for (int ticks = 1;; ++ticks) {
      std::this_thread::sleep_for(kTickInterval);
      tick(app);
      if (ticks % kTicksPerRelease != 0) continue;
      platform::release_free_memory();
      platform::release_unused_stack();
    }
  });
}

}  // namespace orvanta
