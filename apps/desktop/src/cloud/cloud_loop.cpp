#include "cloud/cloud_loop.h"

#include <glib.h>

#include <memory>

#include "base/log.h"
#include "base/threads.h"
#include "cloud/reconnect.h"
#include "sys/allocator.h"
#include "sys/main_context.h"

namespace orvanta::cloud_loop {
namespace {

using std::chrono::milliseconds;

milliseconds jittered(milliseconds base) {
  return std::chrono::duration_cast<milliseconds>(reconnect::jitter(base, reconnect::wall_seed()));
}

// A timer that runs a member step once; re-armed by the step itself.
struct Timer {
  GSource* source = nullptr;
  MonoTime due{};

  void cancel() {
    if (!source) return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
  }
};

struct Loop : std::enable_shared_from_this<Loop> {
  AppHandle app;
  Timing timing;
  GMainContext* context = g_main_context_new();
  GMainLoop* main_loop = g_main_loop_new(context, FALSE);
  name_sync::Worker sync_worker;
  std::unique_ptr<realtime::Channel> channel;
  Timer sync_timer;
  bool syncing = true;
  std::optional<MonoTime> last_sync;
  std::optional<MonoTime> last_nudged_beat;

  Loop(AppHandle a, backend::SupabaseConfig config, pairing::PairingRecord record, Timing t)
      : app(std::move(a)), timing(std::move(t)), sync_worker{std::move(config), std::move(record)} {}
  ~Loop() {
    g_main_loop_unref(main_loop);
    g_main_context_unref(context);
  }

  MonoTime now() const { return app->clock().mono(); }
  bool shutting_down() const { return app->state().shutting_down.load(); }

  using Step = void (Loop::*)();
  void arm(Timer& timer, milliseconds wait, Step step) {
    timer.cancel();
    timer.due = now() + wait;
    struct Call {
      Loop* loop;
      Timer* timer;
      Step step;
    };
    timer.source = g_timeout_source_new(static_cast<guint>(std::max<long long>(wait.count(), 0)));
    g_source_set_callback(
        timer.source,
        [](gpointer data) -> gboolean {
          const Call call = *static_cast<Call*>(data);
          g_source_unref(call.timer->source);  // this source ends with this call
          call.timer->source = nullptr;
          (call.loop->*call.step)();
          return G_SOURCE_REMOVE;
        },
        new Call{this, &timer, step}, [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(timer.source, context);
  }

  // ---- name sync ----

  milliseconds sync_interval() const {
    return channel && channel->joined() ? timing.joined_name_sync : timing.name_sync.interval;
  }

  void sync() {
    if (!syncing) return;
    if (shutting_down()) return end_sync();
    last_sync = now();
    milliseconds base = name_sync::step(app, sync_worker, timing.name_sync);
    if (base == timing.name_sync.interval) base = sync_interval();
    arm(sync_timer, jittered(base), &Loop::sync);
    platform::release_unused_stack();
  }

  void end_sync() {
    syncing = false;
    finish();
  }

  // ---- the channel ----

  void commands_nudge() {
    if (auto sender = app->state().commands_wake.get()) sender->send();
  }

  // A rename or a removal: ask now, but never more often than the gap allows, however many nudges come.
  void device_nudge() {
    MonoTime t = now();
    if (syncing) {
      MonoTime earliest = last_sync ? *last_sync + timing.nudge_gap : t;
      if (earliest <= t) {
        sync_timer.cancel();
        sync();
      } else if (!sync_timer.source || sync_timer.due > earliest) {
        arm(sync_timer, std::chrono::duration_cast<milliseconds>(earliest - t), &Loop::sync);
      }
    }
    if (!last_nudged_beat || t - *last_nudged_beat >= timing.nudge_gap) {
      last_nudged_beat = t;
      nudge_heartbeat(app);  // a removal shows as the heartbeat's "not recognised"
    }
  }

  void joined() {
    app->state().realtime_joined.store(true);
    commands_nudge();  // whatever was queued while the channel was down
  }

  // Back to the usual intervals at once: the command loop wakes to poll every 2 s again, and a name sync
  // waiting out the joined interval comes within the usual one.
  void lost() {
    if (shutting_down()) return finish();
    app->state().realtime_joined.store(false);
    commands_nudge();
    if (!syncing) return;
    milliseconds usual = jittered(timing.name_sync.interval);
    if (sync_timer.source && sync_timer.due > now() + usual) arm(sync_timer, usual, &Loop::sync);
  }

  void start_channel(const backend::SupabaseConfig& config, const std::string& token) {
    if (!realtime::enabled()) return;
    const std::string base = timing.realtime_base.value_or(config.base_url);
    std::weak_ptr<Loop> weak = weak_from_this();
    auto on = [weak](void (Loop::*event)()) {
      return [weak, event] {
        if (auto self = weak.lock()) ((*self).*event)();
      };
    };
    realtime::Events events{on(&Loop::joined), on(&Loop::lost), on(&Loop::commands_nudge),
                            on(&Loop::device_nudge)};
    channel = std::make_unique<realtime::Channel>(realtime::websocket_url(base, config.anon_key),
                                                  realtime::log_url(base), realtime::topic_for(token),
                                                  std::move(events), timing.realtime);
    channel->start();
  }

  void finish() {
    if (channel) channel->stop();
    if (app->state().realtime_joined.exchange(false)) commands_nudge();
    sync_timer.cancel();
    g_main_loop_quit(main_loop);
  }

  void run(const backend::SupabaseConfig& config, const std::string& token) {
    g_main_context_push_thread_default(context);
    start_channel(config, token);
    arm(sync_timer, jittered(timing.name_sync.first_wait), &Loop::sync);
    g_main_loop_run(main_loop);
    channel.reset();
    sync_timer.cancel();
    platform::drain(context);
    g_main_context_pop_thread_default(context);
  }
};

}  // namespace

void start(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           Timing timing) {
  std::string token = record.device_token;
  auto loop = std::make_shared<Loop>(app, config, std::move(record), std::move(timing));
  spawn_or_abort([loop, config = std::move(config), token = std::move(token)] { loop->run(config, token); });
}

}  // namespace orvanta::cloud_loop
