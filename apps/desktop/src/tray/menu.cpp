#include "tray/menu.h"

#include <functional>
#include <utility>

#include "app/notifications.h"
#include "app/opener.h"
#include "app/tray_view.h"
#include "base/log.h"
#include "base/threads.h"
#include "cloud/records.h"
#include "commands/commands.h"
#include "commands/keep_awake.h"
#include "commands/machine.h"
#include "maintenance/diagnostics.h"
#include "maintenance/update.h"

namespace orvanta {
namespace {

using Outcome = std::expected<void, std::string>;

void in_background(const AppHandle& app, const std::string& id, std::function<void(const AppHandle&)> body) {
  spawn_or_report([app, body = std::move(body)] { body(app); },
                  [&](const char* why) { logf("tray: cannot run {}: {} (non-fatal)", id, why); });
}

// A click that did nothing must say so where the user looks: a notification with the reason, which also
// reaches the log.
void report_failure(const AppHandle& app, const char* what, const std::string& reason) {
  logf("tray: {} failed: {}", what, reason);
  notifications::imp::send(app, std::string(what) + " failed", reason);
}

// Runs an action that tells its outcome on a worker; a failure is reported as `what` failed.
void run_reporting(const AppHandle& app, const std::string& id, const char* what,
                   std::function<Outcome(const AppHandle&)> action) {
  in_background(app, id, [what, action = std::move(action)](const AppHandle& a) {
    if (auto done = action(a); !done) report_failure(a, what, done.error());
  });
}

void start_fixed_keep_awake(const AppHandle& app, const std::string& id, uint64_t secs) {
  run_reporting(app, id, "Keep Awake",
                [secs](const AppHandle& a) { return start_keep_awake_for(a, secs, false); });
}

}  // namespace

void dispatch_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "start_keep_awake_30") return start_fixed_keep_awake(app, id, 1800);
  if (id == "start_keep_awake_60") return start_fixed_keep_awake(app, id, 3600);
  if (id == "start_keep_awake_120") return start_fixed_keep_awake(app, id, 7200);
  if (id == "start_keep_awake_custom" || id == "settings") return open_settings_window(app);
  if (id == "stop_keep_awake") return in_background(app, id, [](const AppHandle& a) { stop_keep_awake(a); });
  if (id == "lock_now") return run_reporting(app, id, "Lock", lock_now);
  if (id == "sleep_now") return run_reporting(app, id, "Sleep", sleep_now);
  if (id == "lock_sleep")
    return run_reporting(app, id, "Lock + Sleep", [](const AppHandle& a) { return lock_sleep(a); });
  if (id == "media_play_pause") return run_reporting(app, id, "Play / Pause", media_play_pause);
  if (id == "cancel_pending") return in_background(app, id, commands::cancel_pending_via_tray);
  if (id == "toggle_remote") return toggle_remote_enabled(app);
  if (id == "open_dashboard")
    return in_background(app, id, [](const AppHandle& a) {
      if (auto failure = open_dashboard(a)) notifications::imp::send(a, "Open Dashboard failed", *failure);
    });
  if (id == "diagnostics") return diagnostics::export_diagnostics_from_tray(app);
  if (id == "check_updates") return update::check_from_tray(app);
  if (id == "quit") return quit(app);
}

void quit(const AppHandle& app) {
  auto finish = [app] {
    stop_keep_awake(app, platform::HoldEnd::Quit);
    app->state().shutting_down.store(true);
    pairing::send_offline_beacon(app);
    on_main(app, [](const AppHandle& a) { a->shell().exit(0); });
  };
  // The offline beacon may wait for the network; the tray stays responsive meanwhile.
  if (!spawn_or_report(finish, [](const char*) {})) finish();
}

void toggle_remote_enabled(const AppHandle& app) {
  bool now_enabled = app->state().remote_enabled.with([](bool& enabled) { return enabled = !enabled; });
  logf("tray: remote_enabled toggled to {}", now_enabled);
  refresh_tray(app);
  nudge_heartbeat(app);
}

}  // namespace orvanta
