#include "tray/menu.h"

#include <functional>
#include <utility>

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

// Menu actions report their own failures in the log; nothing is shown in the user interface.
void in_background(const AppHandle& app, const std::string& id, std::function<void(const AppHandle&)> body) {
  spawn_or_report([app, body = std::move(body)] { body(app); },
                  [&](const char* why) { logf("tray: cannot run {}: {} (non-fatal)", id, why); });
}

void start_fixed_keep_awake(const AppHandle& app, const std::string& id, uint64_t secs) {
  in_background(app, id, [secs](const AppHandle& a) { (void)start_keep_awake_for(a, secs, false); });
}

// Ignored results: the machine services have already logged what went wrong.
template <class Action>
std::function<void(const AppHandle&)> ignoring(Action action) {
  return [action](const AppHandle& a) { (void)action(a); };
}

}  // namespace

void dispatch_menu_event(const AppHandle& app, const std::string& id) {
  if (id == "start_keep_awake_30") return start_fixed_keep_awake(app, id, 1800);
  if (id == "start_keep_awake_60") return start_fixed_keep_awake(app, id, 3600);
  if (id == "start_keep_awake_120") return start_fixed_keep_awake(app, id, 7200);
  if (id == "start_keep_awake_custom" || id == "settings") return open_settings_window(app);
  if (id == "stop_keep_awake") return in_background(app, id, [](const AppHandle& a) { stop_keep_awake(a); });
  if (id == "lock_now") return in_background(app, id, ignoring(lock_now));
  if (id == "sleep_now") return in_background(app, id, ignoring(sleep_now));
  if (id == "lock_sleep")
    return in_background(app, id, ignoring([](const AppHandle& a) { return lock_sleep(a); }));
  if (id == "media_play_pause") return in_background(app, id, ignoring(media_play_pause));
  if (id == "cancel_pending") return in_background(app, id, commands::cancel_pending_via_tray);
  if (id == "toggle_remote") return toggle_remote_enabled(app);
  if (id == "open_dashboard") return in_background(app, id, open_dashboard);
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
