#include "cloud/name_sync.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "cloud/heartbeat.h"
#include "cloud/reconnect.h"

namespace orvanta::name_sync {
namespace {

constexpr const char* kLabel = "parse device_self result";

std::string shape_error(const std::string& what, const std::string& body) {
  return std::string(kLabel) + ": " + what + " (body: " + body + ")";
}

}  // namespace

std::expected<std::optional<DeviceSelf>, std::string> device_self(const backend::SupabaseConfig& config,
                                                                  const std::string& device_token) {
  auto text = backend::rpc(config, "device_self", {{"p_device_token", device_token}}, backend::kRpcTimeout);
  if (!text) return std::unexpected(text.error());
  auto value = backend::parse_json(kLabel, *text);
  if (!value) return std::unexpected(value.error());
  if (value->is_null()) return std::optional<DeviceSelf>{};
  if (!value->is_object())
    return std::unexpected(shape_error(
        "invalid type: " + std::string(value->type_name()) + ", expected an object or null", *text));
  DeviceSelf d;
  for (const char* member : {"id", "name"}) {
    auto it = value->find(member);
    if (it == value->end())
      return std::unexpected(shape_error(std::string("missing field `") + member + "`", *text));
    if (!it->is_string())
      return std::unexpected(shape_error(
          std::string("invalid type for `") + member + "`: " + it->type_name() + ", expected a string",
          *text));
  }
  d.id = (*value)["id"].get<std::string>();
  d.name = (*value)["name"].get<std::string>();
  if (auto it = value->find("display_name"); it != value->end() && !it->is_null()) {
    if (!it->is_string())
      return std::unexpected(shape_error(
          std::string("invalid type for `display_name`: ") + it->type_name() + ", expected a string or null",
          *text));
    d.display_name = it->get<std::string>();
  }
  return std::optional<DeviceSelf>{std::move(d)};
}

std::chrono::milliseconds step(const AppHandle& app, Worker& w, const Timing& timing) {
  auto answer = device_self(w.config, w.record.device_token);
  if (!answer) {
    logf("name_sync: {}", answer.error());
    if (w.failures != UINT32_MAX) ++w.failures;
    return heartbeat::backoff_wait(w.failures, timing.backoff_unit, timing.backoff_cap);
  }
  w.failures = 0;
  if (!*answer) return timing.interval;
  const DeviceSelf& device = **answer;
  std::optional<std::string> new_display = pairing::normalized_override(device.display_name);
  if (new_display == w.record.display_name) return timing.interval;
  if (app->state().shutting_down.load()) return timing.interval;
  std::string old_label = pairing::resolved_name(w.record.device_name, w.record.display_name);
  pairing::PairingRecord updated = w.record;
  updated.display_name = new_display;
  updated.device_name = device.name;
  std::string new_label = pairing::resolved_name(updated.device_name, updated.display_name);
  if (auto saved = pairing::save_record(app, updated); !saved) {
    logf("name_sync: save pairing record failed: {} (will retry next poll)", saved.error());
    return timing.interval;
  }
  w.record = std::move(updated);
  if (auto cli = pairing::save_cli_config(app, w.config, w.record); !cli)
    logf("name_sync: CLI config write failed: {} (non-fatal)", cli.error());
  logf("name_sync: device renamed \"{}\" -> \"{}\"", old_label, new_label);
  return timing.interval;
}

void run(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record, Timing timing) {
  Worker w{std::move(config), std::move(record)};
  std::chrono::milliseconds base = timing.first_wait;
  const auto& shutting_down = app->state().shutting_down;
  while (!shutting_down.load()) {
    std::this_thread::sleep_for(reconnect::jitter(base, reconnect::wall_seed()));
    if (shutting_down.load()) return;
    base = step(app, w, timing);
  }
}

void spawn(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           Timing timing) {
  spawn_or_abort([app, config = std::move(config), record = std::move(record), timing]() mutable {
    run(app, std::move(config), std::move(record), timing);
  });
}

}  // namespace orvanta::name_sync
