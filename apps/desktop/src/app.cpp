/*
 * Runs the agent on the headless shell and implements the App handle that its callbacks and
 * threads share. run() reads the shell's configuration from the environment, connects the menu,
 * close and command handlers, and enters the loop with startup() as its callback. startup()
 * creates the tray, then registers the AppState that later steps look up through the mutex-guarded
 * pointer. quit() goes the other way: it stops keep-awake, raises the shutting-down flag, sends
 * the offline beacon and asks the shell to exit.
 */
#include "app.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "analytics.h"
#include "cli_install.h"
#include "diagnostics.h"
#include "events.h"
#include "files.h"
#include "helper.h"
#include "ids.h"
#include "keep_awake.h"
#include "log.h"
#include "notifications.h"
#include "pairing.h"
#include "platform/dynlib.h"
#include "platform/headless_shell.h"
#include "prefs.h"
#include "settings.h"
#include "status_icon.h"
#include "threads.h"
#include "tray.h"
#include "update.h"

namespace orvanta {
namespace {

constexpr auto kNotificationPermissionDelay = std::chrono::milliseconds(800);
constexpr auto kUpdateNoticeDelay = std::chrono::seconds(3);

bool file_exists(const std::string& path) {
  struct stat st {};
  // Tells only that the path can be reached: a directory also counts, and execute permission is
  // not checked. A stat that fails for another reason, such as an unsearchable parent, reads as
  // absent.
  return ::stat(path.c_str(), &st) == 0;
}

void start_oneshot_threads(const AppHandle& app) {
  // Each lambda copies the handle, so the App stays alive for as long as its thread uses it.
  spawn_or_abort([app] { cli_install::auto_update_shim_on_launch(app); });
  spawn_or_abort([app] {
    std::this_thread::sleep_for(kNotificationPermissionDelay);
    notifications::imp::request_authorization(app);
  });
  spawn_or_abort([app] {
    std::this_thread::sleep_for(kUpdateNoticeDelay);
    update::notify_if_update_available(app);
  });
}

void create_tray(const AppHandle& app) {
  const platform::Image& mark = status_icon::mark_glyph();
  platform::TrayConfig config{kTrayId, mark, true, "Orvanta", tray_menu(), true};
  if (auto made = app->shell().create_tray(std::move(config)); !made) {
    logf("tray: cannot create the tray icon: {}", made.error());
    std::abort();
  }
}

prefs::Prefs load_prefs_with_id(const AppHandle& app) {
  prefs::Prefs p = prefs::load(app);
  // A stored id is kept, so it stays the same across launches. Otherwise the new one is used for
  // this run even if saving fails, and startup() can dereference it either way.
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

void warn_if_sleep_disabled(const AppHandle& app) {
  // A failed probe counts as "not set", so the warning appears only after a reading that succeeded
  // and found the setting on.
  if (helper::imp::disablesleep_active(app->paths()).value_or(false))
    log_line(
        "startup: WARNING — `pmset disablesleep` is set but no keep-awake session is active. Lid-closed mode "
        "may "
        "be stuck from a previous session; open Settings to review.");
}

void onboarding_or_first_window(const AppHandle& app) {
  auto& shell = app->shell();
  // A pairing record stands for finished onboarding, so a missing flag is filled in and the agent
  // starts without a window. Only an unpaired agent goes on to show settings.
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

AppState& App::state() const {
  std::lock_guard lock(state_mutex_);
  if (!state_) {
    std::fputs("programming error: AppState looked up before registration\n", stderr);
    std::abort();
  }
  // The lock covers the pointer, not the object. The reference is used after the lock is released,
  // so AppState has to guard its own fields.
  return *state_;
}

bool App::has_state() const {
  std::lock_guard lock(state_mutex_);
  return state_ != nullptr;
}

void App::register_state(std::shared_ptr<AppState> state) {
  // startup() calls this once. Replacing the state later would drop the App's hold on the old one,
  // while references handed out by state() do not keep it alive.
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

const App::Capabilities& App::capabilities() const {
  // Concurrent first callers wait here until the probes are done. The answers then stay fixed for
  // the life of the App, so a tool installed later is not noticed until a restart.
  std::call_once(capabilities_once_, [this] {
    capabilities_.can_keep_awake = file_exists(paths_.caffeinate);
    auto login = platform::DynLib::open(paths_.login_framework);
    // The framework must open before the symbol is looked up; if it does not, the answer is false.
    // The function is only looked for, not called.
    capabilities_.can_lock_screen = login && login->symbol("SACLockScreenImmediate").has_value();
    capabilities_.can_sleep_machine = file_exists(paths_.pmset);
  });
  return capabilities_;
}

std::expected<std::filesystem::path, std::string> ensure_data_dir(const AppHandle& app) {
  auto dir = app->shell().app_data_dir();
  if (!dir) return dir;
  if (auto made = files::create_dir_all(*dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> data_file(const AppHandle& app, const char* name) {
  auto dir = ensure_data_dir(app);
  if (!dir) return dir;
  // Only the directory is created, not the file. The name must be relative, because joining an
  // absolute path would discard the directory.
  return *dir / name;
}

void startup(const AppHandle& app, bool start_threads) {
  app->shell().set_accessory_activation_policy();
  if (start_threads) start_oneshot_threads(app);
  create_tray(app);
  prefs::Prefs p = load_prefs_with_id(app);
  // Has to come before the steps that look up app->state(), which aborts until this is done. The
  // one-shot threads above are already running by now, so their immediate work must not need it.
  app->register_state(std::make_shared<AppState>(TrayItems{}, p.keep_awake_show_seconds, p.analytics_enabled,
                                                 *p.analytics_id, app->clock().wall()));
  analytics::report_configuration();
  analytics::capture(app, "app_started");
  pairing::run_or_start(app,
                        [](const AppHandle& a, const std::string& text) { set_pairing_status(a, text); });
  report_event_log(app);
  warn_if_sleep_disabled(app);
  if (start_threads) start_tick_thread(app);
  onboarding_or_first_window(app);
}

void quit(const AppHandle& app) {
  stop_keep_awake(app);
  app->state().shutting_down.store(true);
  pairing::send_offline_beacon(app);
  // Last, because run() calls _Exit once the loop returns and could cut off work still to be done
  // here.
  app->shell().exit(0);
}

bool on_window_close_requested(const AppHandle& app, const std::string& label) {
  if (label != kSettingsWindow) return false;
  (void)app->shell().hide_window(label);
  return true;
}

// glibc raises its mmap threshold after the first large buffer is freed, and from then on megabyte-sized
// response buffers are carved from per-thread arenas that keep the memory. A fixed threshold hands every
// such buffer back to the system when it is freed, so an agent that runs for weeks stays small.
static void keep_large_buffers_returnable() {
#if defined(__GLIBC__)
  // Setting the value matters even though glibc starts from the same 128 KiB: an explicit setting
  // turns off the automatic raising. A 1 MiB buffer then keeps getting its own mapping, while a 64
  // KiB one still comes from the heap.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

int run() {
  keep_large_buffers_returnable();
  auto config = platform::headless_config_from_environment();
  if (!config) {
    logf("startup: {}", config.error());
    return 1;
  }
  auto shell = std::make_shared<platform::HeadlessShell>(std::move(*config));
  auto app = std::make_shared<App>(shell, platform::builtin_system_paths());
  shell->set_menu_handler([app](const std::string& id) { dispatch_menu_event(app, id); });
  shell->set_close_listener(
      [app](const std::string& label) { return on_window_close_requested(app, label); });
  auto bridge = shell->start_command_bridge([app](const std::string& command, const nlohmann::json& args) {
    return settings::invoke(app, command, args);
  });
  if (!bridge) {
    logf("settings: command bridge failed: {} (non-fatal)", bridge.error());
    // With no bridge, the launch page is replaced by one that says so. Failing at that as well is
    // only logged, and the agent runs on.
    if (auto page = shell->write_launch_page(platform::launch_page_unavailable_html()); !page)
      logf("settings: cannot write the launch page: {} (non-fatal)", page.error());
  }
  int code = shell->run([app] { startup(app); });
  // Detached workers may still be running; end the process without tearing down what they use.
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace orvanta
