#include <thread>

#include "app/notifications.h"
#include "app/opener.h"
#include "app/prefs.h"
#include "app/status.h"
#include "app/tray_view.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "cloud/analytics.h"
#include "cloud/records.h"
#include "commands/commands.h"
#include "commands/keep_awake.h"
#include "maintenance/cli_install.h"
#include "maintenance/diagnostics.h"
#include "maintenance/support.h"
#include "maintenance/update.h"
#include "settings/settings.h"

namespace orvanta::settings {
namespace {

using nlohmann::json;

constexpr auto kRelaunchDelay = std::chrono::milliseconds(150);

const char* type_text(ArgType t) {
  switch (t) {
    case ArgType::Bool:
      return "a boolean";
    case ArgType::String:
      return "a string";
    case ArgType::UnsignedInt:
      return "an unsigned integer";
  }
  return "";
}

bool has_type(const json& v, ArgType t) {
  switch (t) {
    case ArgType::Bool:
      return v.is_boolean();
    case ArgType::String:
      return v.is_string();
    case ArgType::UnsignedInt:
      return v.is_number_unsigned() || (v.is_number_integer() && v.get<int64_t>() >= 0);
  }
  return false;
}

void changed(const AppHandle& app, const char* setting, bool value) {
  analytics::capture(app, "settings_changed", {{"setting", setting}, {"value", value}});
}

void relaunch_later(const AppHandle& app) {
  spawn_or_abort([app] {
    std::this_thread::sleep_for(kRelaunchDelay);
    on_main(app, [](const AppHandle& a) { a->shell().restart(); });
  });
}

// Preferences are read, changed in one field and saved whole.
void persist_pref(const AppHandle& app, const char* key, bool value, void (*set)(prefs::Prefs&, bool)) {
  prefs::Prefs p = prefs::load(app);
  set(p, value);
  if (auto saved = prefs::save(app, p); !saved)
    logf("settings: failed to persist {}: {}", key, saved.error());
}

CommandResult set_remote_enabled(const AppHandle& app, const json& a) {
  bool enabled = a["enabled"].get<bool>();
  app->state().remote_enabled.set(enabled);
  logf("settings: remote_enabled set to {}", enabled);
  refresh_tray(app);
  nudge_heartbeat(app);
  changed(app, "remote_enabled", enabled);
  return nullptr;
}

CommandResult set_keep_awake_show_seconds(const AppHandle& app, const json& a) {
  bool enabled = a["enabled"].get<bool>();
  app->state().keep_awake_show_seconds.set(enabled);
  persist_pref(app, "keep_awake_show_seconds", enabled,
               [](prefs::Prefs& p, bool v) { p.keep_awake_show_seconds = v; });
  refresh_tray(app);
  changed(app, "keep_awake_show_seconds", enabled);
  return nullptr;
}

CommandResult set_analytics_enabled(const AppHandle& app, const json& a) {
  bool enabled = a["enabled"].get<bool>();
  app->state().analytics_enabled.set(enabled);
  persist_pref(app, "analytics_enabled", enabled, [](prefs::Prefs& p, bool v) { p.analytics_enabled = v; });
  logf("settings: analytics_enabled set to {}", enabled);
  if (enabled) changed(app, "analytics_enabled", true);
  return nullptr;
}

CommandResult set_autostart(const AppHandle& app, const json& a) {
  bool enabled = a["enabled"].get<bool>();
  auto& services = app->services();
  auto r = enabled ? services.autostart_enable() : services.autostart_disable();
  if (!r) {
    logf("settings: autostart toggle failed: {}", r.error());
    return std::unexpected(r.error());
  }
  app->state().probes.with([&](Probes& p) { p.autostart_enabled = enabled; });
  changed(app, "autostart", enabled);
  return nullptr;
}

CommandResult start_keep_awake(const AppHandle& app, const json& a) {
  (void)start_keep_awake_for(app, a["secs"].get<uint64_t>(), false);
  return nullptr;
}

CommandResult start_keep_awake_lid(const AppHandle& app, const json& a) {
  if (auto r = start_keep_awake_for(app, a["secs"].get<uint64_t>(), true); !r)
    return std::unexpected(r.error());
  return nullptr;
}

CommandResult stop_keep_awake_cmd(const AppHandle& app, const json&) {
  stop_keep_awake(app);
  return nullptr;
}

CommandResult cancel_pending(const AppHandle& app, const json&) {
  commands::cancel_pending_via_tray(app);
  return nullptr;
}

CommandResult open_data_dir_cmd(const AppHandle& app, const json&) {
  open_data_dir(app);
  return nullptr;
}

CommandResult open_dashboard_cmd(const AppHandle& app, const json&) {
  (void)open_dashboard(app);
  return nullptr;
}

CommandResult open_system_pane(const AppHandle& app, const json& a) {
  std::string pane = a["pane"].get<std::string>();
  auto url = app->services().system_pane_url(pane);
  if (!url) return std::unexpected("unknown system pane: " + pane);
  auto failure = opener_failure(app->services().open(*url), "open " + *url + ":");
  if (!failure) return nullptr;
  logf("settings_open_system_pane: {}", *failure);
  return std::unexpected(*failure);
}

CommandResult request_accessibility(const AppHandle& app, const json&) {
  bool trusted = app->services().request_accessibility();
  logf("settings: accessibility prompt requested (currently trusted={})", trusted);
  return nullptr;
}

CommandResult request_notifications(const AppHandle& app, const json&) {
  notifications::imp::request_authorization(app);
  return nullptr;
}

CommandResult complete_onboarding(const AppHandle& app, const json&) {
  if (auto r = mark_onboarding_complete(app); !r) return std::unexpected(r.error());
  log_line("settings: onboarding marked complete");
  analytics::capture(app, "onboarding_completed");
  return nullptr;
}

CommandResult restart(const AppHandle& app, const json&) {
  log_line("settings: restart requested by user");
  relaunch_later(app);
  return nullptr;
}

CommandResult cli_status(const AppHandle& app, const json&) {
  return cli_install::to_json(cli_install::settings_cli_status(app));
}

CommandResult unit_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return nullptr;
}

CommandResult install_cli(const AppHandle& app, const json&) {
  return unit_result(cli_install::settings_install_cli_on_path(app));
}

CommandResult uninstall_cli(const AppHandle& app, const json&) {
  return unit_result(cli_install::settings_uninstall_cli_from_path(app));
}

CommandResult check_for_updates(const AppHandle& app, const json&) {
  return update::to_json(update::settings_check_for_updates(app));
}

CommandResult open_download_page(const AppHandle& app, const json&) {
  update::settings_open_download_page(app);
  return nullptr;
}

CommandResult unpair(const AppHandle& app, const json&) {
  app->state().shutting_down.store(true);
  pairing::send_offline_beacon(app);
  if (auto r = pairing::delete_local_records(app); !r) return std::unexpected(r.error());
  log_line("settings: local pairing artifacts deleted; restarting");
  relaunch_later(app);
  return nullptr;
}

CommandResult dismiss_removed_notice(const AppHandle& app, const json&) {
  return unit_result(pairing::clear_removed_notice(app));
}

CommandResult export_diagnostics(const AppHandle& app, const json&) {
  auto r = diagnostics::export_bundle(app);
  if (!r) return std::unexpected(r.error());
  return nlohmann::ordered_json{{"path", r->first}, {"bytes", r->second}};
}

CommandResult support_ticket(const AppHandle& app, const json& a) {
  return unit_result(
      support::submit_support_ticket(app, a["category"].get<std::string>(), a["subject"].get<std::string>(),
                                     a["message"].get<std::string>(), a["includeDiagnostics"].get<bool>()));
}

CommandResult helper_status(const AppHandle& app, const json&) {
  return to_json(app->services().helper_status());
}

// Every change to the helper shows on the page at its next snapshot, not two seconds later.
CommandResult helper_changed(const AppHandle& app, std::expected<void, std::string> r) {
  status::refresh_now(app);
  return unit_result(std::move(r));
}

CommandResult install_helper(const AppHandle& app, const json&) {
  return helper_changed(app, app->services().install_helper());
}

CommandResult uninstall_helper(const AppHandle& app, const json&) {
  return helper_changed(app, app->services().uninstall_helper());
}

CommandResult clear_lid_closed(const AppHandle& app, const json&) {
  return helper_changed(app, app->services().clear_lid_closed());
}

CommandResult snapshot_cmd(const AppHandle& app, const json&) {
  return snapshot(app);
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  using enum ArgType;
  static const std::vector<CommandSpec> table = {
      {"settings_snapshot", {}, snapshot_cmd},
      {"settings_set_remote_enabled", {{"enabled", Bool}}, set_remote_enabled},
      {"settings_set_keep_awake_show_seconds", {{"enabled", Bool}}, set_keep_awake_show_seconds},
      {"settings_set_analytics_enabled", {{"enabled", Bool}}, set_analytics_enabled},
      {"settings_set_autostart", {{"enabled", Bool}}, set_autostart, Runs::Worker},
      {"settings_start_keep_awake", {{"secs", UnsignedInt}}, start_keep_awake, Runs::Worker},
      {"settings_start_keep_awake_lid", {{"secs", UnsignedInt}}, start_keep_awake_lid, Runs::Worker},
      {"settings_stop_keep_awake", {}, stop_keep_awake_cmd, Runs::Worker},
      {"settings_cancel_pending", {}, cancel_pending},
      {"settings_open_data_dir", {}, open_data_dir_cmd, Runs::Worker},
      {"settings_open_dashboard", {}, open_dashboard_cmd, Runs::Worker},
      {"settings_export_diagnostics", {}, export_diagnostics, Runs::Worker},
      {"settings_open_system_pane", {{"pane", String}}, open_system_pane, Runs::Worker},
      {"settings_request_accessibility", {}, request_accessibility, Runs::Worker},
      {"settings_request_notifications", {}, request_notifications, Runs::Worker},
      {"settings_complete_onboarding", {}, complete_onboarding},
      {"settings_unpair", {}, unpair, Runs::Worker},
      {"settings_restart", {}, restart},
      {"dismiss_removed_notice", {}, dismiss_removed_notice},
      {"settings_cli_status", {}, cli_status, Runs::Worker},
      {"settings_install_cli_on_path", {}, install_cli, Runs::Worker},
      {"settings_uninstall_cli_from_path", {}, uninstall_cli, Runs::Worker},
      {"settings_check_for_updates", {}, check_for_updates, Runs::Worker},
      {"settings_open_download_page", {}, open_download_page, Runs::Worker},
      {"settings_helper_status", {}, helper_status, Runs::Worker},
      {"settings_install_helper", {}, install_helper, Runs::Worker},
      {"settings_uninstall_helper", {}, uninstall_helper, Runs::Worker},
      {"settings_clear_lid_closed", {}, clear_lid_closed, Runs::Worker},
      {"submit_support_ticket",
       {{"category", String}, {"subject", String}, {"message", String}, {"includeDiagnostics", Bool}},
       support_ticket,
       Runs::Worker},
  };
  return table;
}

std::expected<void, std::string> check_args(const CommandSpec& spec, const nlohmann::json& args) {
  for (const auto& arg : spec.args) {
    auto it = args.find(arg.name);
    if (it == args.end() || it->is_null())
      return std::unexpected(fmt::format("command {}: missing argument `{}`", spec.name, arg.name));
    if (!has_type(*it, arg.type))
      return std::unexpected(
          fmt::format("command {}: argument `{}` must be {}", spec.name, arg.name, type_text(arg.type)));
  }
  return {};
}

namespace {

const CommandSpec* find_command(const std::string& command) {
  for (const auto& spec : command_table())
    if (command == spec.name) return &spec;
  return nullptr;
}

// No exception leaves a command: the page gets a text and the log one line.
CommandResult run_guarded(const AppHandle& app, const CommandSpec& spec, const nlohmann::json& args) {
  try {
    return spec.run(app, args);
  } catch (const std::exception& e) {
    logf("settings: {} failed unexpectedly: {}", spec.name, text::escape_control(e.what()));
    return std::unexpected(fmt::format("{} failed unexpectedly: {}", spec.name, e.what()));
  }
}

}  // namespace

CommandResult run_command(const AppHandle& app, const std::string& command, const nlohmann::json& args) {
  const CommandSpec* spec = find_command(command);
  if (!spec) return std::unexpected("unknown command: " + command);
  if (auto checked = check_args(*spec, args); !checked) return std::unexpected(checked.error());
  return run_guarded(app, *spec, args);
}

void invoke(const AppHandle& app, const std::string& command, const nlohmann::json& args,
            platform::Reply reply) {
  const CommandSpec* spec = find_command(command);
  if (!spec || spec->runs == Runs::Main) return reply(run_command(app, command, args));
  if (auto checked = check_args(*spec, args); !checked) return reply(std::unexpected(checked.error()));
  auto work = [app, spec, args, reply] { reply(run_guarded(app, *spec, args)); };
  spawn_or_report(work, [&](const char* why) {
    logf("settings: cannot start {}: {} (non-fatal)", spec->name, why);
    reply(std::unexpected(fmt::format("{}: cannot start: {}", spec->name, why)));
  });
}

}  // namespace orvanta::settings
