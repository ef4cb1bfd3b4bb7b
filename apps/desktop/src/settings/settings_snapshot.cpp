#include "app/notifications.h"
#include "app/status.h"
#include "cloud/records.h"
#include "settings/settings.h"

namespace orvanta::settings {
namespace {

using nlohmann::ordered_json;

constexpr const char* kChecking = "checking";

// The stored record without its token; display_name only when an override is set.
ordered_json pairing_info(const AppHandle& app) {
  auto record = pairing::load_record(app);
  if (!record) return nullptr;
  ordered_json j;
  j["device_id"] = record->device_id;
  j["device_name"] = record->device_name;
  if (auto name = pairing::normalized_override(record->display_name)) j["display_name"] = *name;
  j["paired_at"] = record->paired_at;
  return j;
}

ordered_json removed_notice(const AppHandle& app) {
  auto notice = pairing::read_removed_notice(app);
  if (!notice) return nullptr;
  return {{"device_label", notice->device_label}, {"removed_at", notice->removed_at}};
}

template <class T>
ordered_json optional_value(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Before the first probe has answered, the helper is still being asked: not an error.
ordered_json helper_info(const Probes& p) {
  if (p.helper) return to_json(*p.helper);
  return to_json(platform::HelperStatus{.state = kChecking});
}

}  // namespace

nlohmann::ordered_json to_json(const platform::HelperStatus& s) {
  ordered_json j;
  j["state"] = s.state;
  j["label"] = s.label;
  j["detail"] = optional_value(s.detail);
  return j;
}

nlohmann::ordered_json snapshot(const AppHandle& app) {
  status::refresh_page_probes_if_stale(app);
  status::StatusModel m = status::read(app);
  const Probes& p = m.probes;
  auto caps = p.capabilities.value_or(platform::Capabilities{});
  ordered_json s;
  s["conn"] = status::conn_name(m.conn);
  s["paired"] = pairing_info(app);
  s["pairing_text"] = m.pairing_text;
  s["remote_enabled"] = m.remote_enabled;
  s["autostart_enabled"] = p.autostart_enabled;
  s["keep_awake_remaining_secs"] = m.keep_awake ? ordered_json(m.keep_awake->remaining.count()) : nullptr;
  s["keep_awake_show_seconds"] = m.show_seconds;
  s["analytics_enabled"] = app->state().analytics_enabled.get();
  s["pending"] = m.pending ? ordered_json{{"action", m.pending->action},
                                          {"remaining_secs", m.pending->remaining.count()}}
                           : ordered_json(nullptr);
  s["version"] = kVersion;
  s["platform"] = app->services().platform_name();
  s["data_dir"] = app->dirs().data_dir.string();
  s["dashboard_url"] = status::dashboard_url();
  s["onboarding_complete"] = is_onboarding_complete(app);
  s["can_keep_awake"] = caps.can_keep_awake;
  s["can_lock_screen"] = caps.can_lock_screen;
  s["can_sleep_machine"] = caps.can_sleep_machine;
  if (caps.can_change_volume) s["can_change_volume"] = *caps.can_change_volume;
  // Until the first probes answer (a second or so after start) the capabilities above are not yet known:
  // the page shows them as being checked rather than missing.
  s["checking"] = !p.capabilities.has_value() || !p.helper.has_value();
  s["last_heartbeat_secs_ago"] = m.heartbeat_age ? ordered_json(m.heartbeat_age->count()) : nullptr;
  s["accessibility_trusted"] = optional_value(p.accessibility_trusted);
  s["notifications_authorized"] = optional_value(notifications::imp::authorization_status(app));
  s["lid_close_helper"] = helper_info(p);
  s["disablesleep_active"] = optional_value(p.disablesleep_active);
  s["lid_closed_active"] = m.keep_awake && m.keep_awake->lid_closed;
  s["removed_notice"] = removed_notice(app);
  s["tray_host_present"] = optional_value(app->shell().tray_host_present());
  return s;
}

}  // namespace orvanta::settings
