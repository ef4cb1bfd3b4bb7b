#include "cloud/heartbeat.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/notifications.h"
#include "app/status.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/timefmt.h"
#include "cloud/reconnect.h"
#include "sys/allocator.h"

namespace orvanta::heartbeat {
namespace {}  // namespace

std::chrono::milliseconds backoff_wait(uint32_t failures, std::chrono::milliseconds unit,
                                       std::chrono::milliseconds cap) {
  if (failures == 0) return unit;  // not reached by the loops; one unit keeps the function total
  if (failures <= 4) return unit * (1 << failures);
  return cap;
}

Facts gather_facts(const AppHandle& app) {
  status::StatusModel s = status::read(app);
  Facts f;
  f.remote_enabled = s.remote_enabled;
  // A session whose end has passed but that the tick has not yet ended is reported as over.
  if (s.keep_awake && app->clock().wall() < s.keep_awake->expires_at)
    f.keep_awake_until = timefmt::rfc3339_offset(s.keep_awake->expires_at);
  f.keep_awake_lid_closed = s.keep_awake && s.keep_awake->lid_closed;
  return f;
}

std::expected<bool, std::string> send(const backend::SupabaseConfig& config, const std::string& device_token,
                                      const Facts& facts) {
  nlohmann::json body = {
      {"p_device_token", device_token},
      {"p_remote_enabled", facts.remote_enabled},
      {"p_keep_awake_until", facts.keep_awake_until ? nlohmann::json(*facts.keep_awake_until) : nullptr},
      {"p_app_version", kVersion},
      {"p_keep_awake_lid_closed", facts.keep_awake_lid_closed},
  };
  auto text = backend::rpc(config, "device_heartbeat", body, backend::kRpcTimeout);
  if (!text) return std::unexpected(text.error());
  auto value = backend::parse_json("parse heartbeat result", *text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_boolean())
    return std::unexpected("parse heartbeat result: invalid type: " + std::string(value->type_name()) +
                           ", expected a boolean (body: " + *text + ")");
  return value->get<bool>();
}

void auto_unpair(const AppHandle& app, const pairing::PairingRecord& record, const Timing& timing) {
  logf("heartbeat: device {} was removed from the dashboard — auto-unpairing", record.device_id);
  app->state().shutting_down.store(true);
  notifications::imp::send(app, kUnpairedTitle, kUnpairedBody);
  std::string label = pairing::resolved_name(record.device_name, record.display_name);
  if (auto written = pairing::write_removed_notice(app, label); !written)
    logf("heartbeat: write removed_notice failed: {} (non-fatal)", written.error());
  if (auto deleted = pairing::delete_local_records(app); !deleted) {
    logf(
        "heartbeat: delete_local_records failed during auto-unpair: {} — not relaunching (the user was "
        "still notified)",
        deleted.error());
    return;
  }
  // Past start-up a missing thread is not worth stopping the agent for; the user restarts it.
  spawn_or_report(
      [app, delay = timing.restart_delay] {
        std::this_thread::sleep_for(delay);
        on_main(app, [](const AppHandle& a) { a->shell().restart(); });
      },
      [](const char* why) { logf("heartbeat: cannot start the restart thread: {} (non-fatal)", why); });
}

std::optional<std::chrono::milliseconds> step(const AppHandle& app, Worker& w, const Timing& timing) {
  Facts facts = gather_facts(app);
  auto answer = send(w.config, w.record.device_token, facts);
  std::chrono::milliseconds base;
  if (!answer) {
    logf("heartbeat: {}", answer.error());
    if (w.failures != UINT32_MAX) ++w.failures;
    base = backoff_wait(w.failures, timing.backoff_unit, timing.backoff_cap);
  } else if (*answer) {
    app->state().last_heartbeat_ok.set(app->clock().mono());
    w.failures = 0;
    w.strike = false;
    base = timing.interval;
  } else {
    logf("heartbeat: device token not recognized (device {} may have been un-paired)", w.record.device_id);
    if (w.strike) {
      auto_unpair(app, w.record, timing);
      return std::nullopt;
    }
    w.failures = 0;
    w.strike = true;
    base = timing.interval;
  }
  app->state().heartbeat_failures.set(w.failures);
  return base;
}

void run(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
         wake::Receiver wake, Timing timing) {
  Worker w{std::move(config), std::move(record)};
  while (!app->state().shutting_down.load()) {
    auto base = step(app, w, timing);
    if (!base) return;
    platform::release_unused_stack();
    switch (wake.recv_timeout(reconnect::jitter(*base, reconnect::wall_seed()))) {
      case wake::Recv::Timeout:
        break;
      case wake::Recv::Message:
        wake.drain();  // a burst of nudges is one early beat
        break;
      case wake::Recv::Closed:
        return;
    }
  }
}

void spawn(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           wake::Receiver wake, Timing timing) {
  spawn_or_abort(
      [app, config = std::move(config), record = std::move(record), wake = std::move(wake),
       timing]() mutable { run(app, std::move(config), std::move(record), std::move(wake), timing); });
}

}  // namespace orvanta::heartbeat
