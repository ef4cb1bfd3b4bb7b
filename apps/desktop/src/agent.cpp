/*
 * Turns a shell and a set of machine services into a running agent. run() first claims the
 * session, then builds the App, hooks the menu, close and command handlers into the shell, and
 * enters the shell's loop with startup() as its callback. startup() puts up the tray, registers
 * the shared state, and only then starts pairing, probing and ticking, which come after the state
 * because App::state() aborts without it. The process ends through _Exit, not by unwinding.
 */
#include "agent.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "app/events.h"
#include "app/notifications.h"
#include "app/prefs.h"
#include "app/status.h"
#include "app/tray_view.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/threads.h"
#include "cloud/analytics.h"
#include "link/pairing.h"
#include "maintenance/cli_install.h"
#include "maintenance/update.h"
#include "platform/make.h"
#include "settings/settings.h"
#include "sys/allocator.h"
#include "tray/menu.h"
#include "tray/tick.h"

namespace orvanta {
namespace {

constexpr auto kNotificationPermissionDelay = std::chrono::milliseconds(800);
constexpr auto kUpdateNoticeDelay = std::chrono::seconds(3);

void start_oneshot_threads(const AppHandle& app) {
  spawn_or_abort([app] { cli_install::auto_update_shim_on_launch(app); });
  spawn_or_abort([app] {
    // Both delayed jobs sleep on threads of their own, so the waits run side by side (0.8 s and 3
    // s after launch, not 3.8 s) and start-up is not held up.
    std::this_thread::sleep_for(kNotificationPermissionDelay);
    notifications::imp::request_authorization(app);
  });
  spawn_or_abort([app] {
    std::this_thread::sleep_for(kUpdateNoticeDelay);
    update::notify_if_update_available(app);
  });
}

void create_tray(const AppHandle& app) {
  if (auto made = app->shell().show_tray(initial_tray_model()); !made) {
    logf("tray: cannot create the tray icon: {}", made.error());
    std::abort();
  }
}

prefs::Prefs load_prefs_with_id(const AppHandle& app) {
  prefs::Prefs p = prefs::load(app);
  // The result has an analytics_id on both paths, which startup() relies on when it dereferences
  // the optional. If saving fails, the new id still serves this run.
  if (p.analytics_id) return p;
  p.analytics_id = ids::new_uuid_v4();
  if (auto saved = prefs::save(app, p); !saved)
    logf("analytics: could not persist anonymous id at startup: {}", saved.error());
  return p;
}

void report_event_log(const AppHandle& app) {
  if (auto path = events::log_path(app)) {
    logf("event log: {}", path->string());
  } else {
    logf("event log path resolution failed: {}", path.error());
  }
  if (size_t n = events::reconcile_pending(app, "startup_reconcile"); n > 0)
    logf("reconciled {} pending event(s) on startup", n);
}

void onboarding_or_first_window(const AppHandle& app) {
  auto& shell = app->shell();
  // A pairing record counts as proof of finished onboarding: the flag is filled in if missing and
  // no window opens. Without a record, the settings window is brought forward.
  if (pairing::load_record(app)) {
    if (!settings::is_onboarding_complete(app)) {
      if (auto marked = settings::mark_onboarding_complete(app); !marked)
        logf("onboarding: back-fill failed: {} (non-fatal)", marked.error());
    }
    return;
  }
  if (!shell.has_window(kSettingsWindow)) return;
  (void)shell.show_window(kSettingsWindow);
  (void)shell.unminimize_window(kSettingsWindow);
  (void)shell.focus_window(kSettingsWindow);
}

}  // namespace

void startup(const AppHandle& app, bool start_threads) {
  app->shell().set_accessory_activation_policy();
  // These threads start before register_state below, so work they do at once must not look up
  // app->state().
  if (start_threads) start_oneshot_threads(app);
  create_tray(app);
  prefs::Prefs p = load_prefs_with_id(app);
  app->register_state(std::make_shared<AppState>(p.keep_awake_show_seconds, p.analytics_enabled,
                                                 *p.analytics_id, app->clock().wall()));
  analytics::report_configuration();
  analytics::capture(app, "app_started");
  pairing::run_or_start(app,
                        [](const AppHandle& a, const std::string& text) { set_pairing_status(a, text); });
  report_event_log(app);
  // The first probes, among them the check for a lid-closed setting left on, ask the system off this thread.
  if (start_threads) status::start_probing(app);
  if (start_threads) start_tick_thread(app);
  onboarding_or_first_window(app);
}

bool on_window_close_requested(const AppHandle& app, const std::string& label) {
  if (label != kSettingsWindow) return false;
  (void)app->shell().hide_window(label);
  return true;
}

int run(std::shared_ptr<platform::Shell> shell, std::shared_ptr<platform::MachineServices> services,
        platform::Dirs dirs) {
  platform::tune_allocator();
  // Decided before the App exists, so a second launch loads no preferences, creates no tray icon
  // and starts no workers; it exits with 0.
  if (!shell->become_primary_instance()) {
    log_line("startup: another agent runs in this session; it shows its settings window");
    std::fflush(stderr);
    return 0;
  }
  auto app = std::make_shared<App>(shell, std::move(services), std::move(dirs));
  // The handlers hold the app strongly and the app owns the shell, so neither is released while
  // the shell keeps them. The _Exit below means nothing here waits for their destructors.
  shell->set_menu_handler([app](const std::string& id) { dispatch_menu_event(app, id); });
  shell->set_close_listener(
      [app](const std::string& label) { return on_window_close_requested(app, label); });
  auto bridge = shell->start_command_bridge(
      [app](const std::string& command, const nlohmann::json& args, platform::Reply reply) {
        settings::invoke(app, command, args, std::move(reply));
      });
  // Without the bridge the agent still runs.
  if (!bridge) logf("settings: command bridge failed: {} (non-fatal)", bridge.error());
  int code = shell->run([app] { startup(app); });
  // Detached workers may still be running; end the process without tearing down what they use.
  std::fflush(stderr);
  // _Exit runs no atexit handlers or static destructors and need not flush stdio, hence the
  // explicit flush before it.
  std::_Exit(code);
}

}  // namespace orvanta
