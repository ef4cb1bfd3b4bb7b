#include "helper.h"
#include "keep_awake.h"
#include "notifications.h"
#include "pairing.h"
#include "platform/dynlib.h"
#include "records.h"
#include "settings.h"
#include "tray.h"

namespace orvanta::settings {
namespace {

using nlohmann::ordered_json;
using std::chrono::duration_cast;
using std::chrono::seconds;

int64_t secs_until(MonoTime then, MonoTime now) {
  auto d = duration_cast<seconds>(then - now).count();
  return d < 0 ? 0 : d;
}

ordered_json pending_info(const AppHandle& app) {
  MonoTime now = app->clock().mono();
  return app->state().pending.with([&](std::optional<PendingAction>& p) -> ordered_json {
    if (!p) return nullptr;
    return {{"action", p->action}, {"remaining_secs", secs_until(p->fire_at, now)}};
  });
}

ordered_json keep_awake_remaining(const AppHandle& app) {
  MonoTime now = app->clock().mono();
  return app->state().keep_awake.with([&](std::optional<KeepAwake>& s) -> ordered_json {
    if (!s) return nullptr;
    return secs_until(s->until, now);
  });
}

ordered_json heartbeat_age(const AppHandle& app) {
  auto last = app->state().last_heartbeat_ok.get();
  if (!last) return nullptr;
  auto age = duration_cast<seconds>(app->clock().mono() - *last).count();
  return age < 0 ? 0 : age;
}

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

ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

nlohmann::ordered_json snapshot(const AppHandle& app) {
  AppState& st = app->state();
  ordered_json s;
  s["conn"] = conn_name(derive_conn_state(app));
  s["paired"] = pairing_info(app);
  s["pairing_text"] = st.pairing_status.get();
  s["remote_enabled"] = st.remote_enabled.get();
  s["autostart_enabled"] = app->shell().autostart_is_enabled().value_or(false);
  s["keep_awake_remaining_secs"] = keep_awake_remaining(app);
  s["keep_awake_show_seconds"] = st.keep_awake_show_seconds.get();
  s["analytics_enabled"] = st.analytics_enabled.get();
  s["pending"] = pending_info(app);
  s["version"] = kVersion;
  s["platform"] = "macos";
  auto dir = app->shell().app_data_dir();
  s["data_dir"] = dir ? dir->string() : "";
  s["dashboard_url"] = dashboard_url();
  s["onboarding_complete"] = is_onboarding_complete(app);
  s["can_keep_awake"] = probe_can_keep_awake(app);
  s["can_lock_screen"] = probe_can_lock_screen(app);
  s["can_sleep_machine"] = probe_can_sleep_machine(app);
  s["last_heartbeat_secs_ago"] = heartbeat_age(app);
  auto trusted = accessibility_trusted(app);
  s["accessibility_trusted"] = trusted ? ordered_json(*trusted) : ordered_json(nullptr);
  s["notifications_authorized"] = optional_text(notifications::imp::authorization_status(app));
  s["lid_close_helper"] = helper::to_json(helper::imp::status(app->paths()));
  auto sleep_disabled = helper::imp::disablesleep_active(app->paths());
  s["disablesleep_active"] = sleep_disabled ? ordered_json(*sleep_disabled) : ordered_json(nullptr);
  s["lid_closed_active"] = keep_awake_lid_closed(app);
  s["removed_notice"] = removed_notice(app);
  return s;
}

}  // namespace orvanta::settings
