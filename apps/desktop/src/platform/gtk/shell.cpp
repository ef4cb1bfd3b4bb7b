#include "platform/gtk/shell.h"

#include <glib-unix.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "platform/gtk/appearance.h"
#include "platform/gtk/tray.h"
#include "platform/gtk/window_host.h"
#include "settings/page.h"
#include "sys/dirs.h"
#include "sys/gobject_ptr.h"
#include "sys/process.h"

namespace orvanta::platform::gtk {
namespace {

// What the panel reads lives with the session's other runtime files.
constexpr const char* kIconDir = "tray";
constexpr const char* kSettingsLabel = "settings";

Status no_such_window(const std::string& label) {
  return std::unexpected("window '" + label + "' not found");
}

struct SignalRoute {
  DesktopShell* shell;
  const char* item;  // the tray item the signal stands for
};

gboolean on_signal(gpointer data) {
  auto* route = static_cast<SignalRoute*>(data);
  route->shell->click_menu_item(route->item);
  return G_SOURCE_CONTINUE;
}

gboolean on_tasks(gpointer data) {
  static_cast<DesktopShell*>(data)->run_queued_tasks();
  return G_SOURCE_REMOVE;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the signal sources are gone before
// the routes they point into.
struct DesktopShell::Loop {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  std::vector<SignalRoute> routes;
  std::vector<unsigned> signal_sources;
  ~Loop() {
    for (unsigned id : signal_sources) g_source_remove(id);
    g_main_loop_unref(loop);
  }
};

DesktopShell::DesktopShell(DesktopConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()), loop_(std::make_unique<Loop>()) {
  // The window module is looked for beside this program's own file (/proc/self/exe) and nowhere else.
  window_ = std::make_unique<WindowHost>(
      self_executable(), [this] { return close_requested(kSettingsLabel); }, config_.window_release_delay);
  appearance_ = std::make_unique<AppearanceWatch>([] { return prefers_dark(read_theme_sources()); },
                                                  [this] { appearance_changed(); });
  window_->set_dark(appearance_->dark());
  // SIGTERM and SIGINT run Quit, SIGUSR1 does what "Settings…" does — on the main loop, not in a handler.
  loop_->routes = {{this, "quit"}, {this, "quit"}, {this, "settings"}};
  const int signals[] = {SIGTERM, SIGINT, SIGUSR1};
  for (size_t i = 0; i < loop_->routes.size(); ++i)
    loop_->signal_sources.push_back(g_unix_signal_add(signals[i], on_signal, &loop_->routes[i]));
}

// Defaulted here because unique_ptr needs the complete types, which the header only declares.
DesktopShell::~DesktopShell() = default;

bool DesktopShell::become_primary_instance() {
  require_main_thread("become_primary_instance");
  auto lock = SessionLock::take(config_.runtime_dir);
  if (!lock) logf("shell: {}; the session bus alone decides which agent runs (non-fatal)", lock.error());
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  const bool first = !lock || lock->held();
  if (first) {
    if (lock) session_lock_ = std::move(*lock);
    if (!bus) return true;
    session_name_ = std::make_unique<SessionName>(bus.get(), [this] { click_menu_item(kSettingsLabel); });
    auto owned = session_name_->own();
    if (!owned) {
      logf("shell: {} (non-fatal)", owned.error());
      return true;
    }
    if (*owned) return true;
    // The bus names another agent of this session, one with another runtime directory: it is the one.
    session_name_.reset();
    session_lock_.release();
  }
  // A headless agent holds the lock but no name: then the signal reaches it.
  std::string on_bus;
  if (bus) {
    auto activated = activate_session_agent(bus.get());
    if (activated) return false;
    on_bus = activated.error();
  }
  if (first) {
    logf("shell: the session's agent did not answer on the bus: {}", on_bus);
    return false;
  }
  if (auto asked = ask_holder_to_show_settings(lock->holder()); !asked)
    logf("shell: another agent runs in this session but cannot be asked to show Settings: {}{}",
         asked.error(), on_bus.empty() ? "" : " (on the bus: " + on_bus + ")");
  return false;
}

void DesktopShell::require_main_thread(const char* method) const {
  if (std::this_thread::get_id() == main_thread_) return;
  std::fprintf(stderr, "programming error: shell method %s called off the main thread\n", method);
  std::abort();
}

int DesktopShell::run(const std::function<void()>& on_start) {
  require_main_thread("run");
  on_start();
  // If on_start already called exit(), its quit came before the loop ran and would not stop it, so
  // the loop is skipped.
  if (!exit_code_) g_main_loop_run(loop_->loop);
  return exit_code_.value_or(0);
}

// Tasks keep their order: one queue, drained by one idle callback at default priority so the window's
// redraws and bus messages around them still run.
void DesktopShell::dispatch(std::function<void()> task) {
  bool first = false;
  {
    std::lock_guard lock(queue_mutex_);
    // Only a task that finds the queue empty schedules a drain: three tasks queued before it runs
    // share one callback.
    first = tasks_.empty();
    tasks_.push_back(std::move(task));
  }
  if (first) g_idle_add_full(G_PRIORITY_DEFAULT, on_tasks, this, nullptr);
}

void DesktopShell::run_queued_tasks() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(queue_mutex_);
    // Taking the whole queue lets tasks run without the lock, so a task may call dispatch()
    // itself; what it adds waits for a new callback.
    batch.swap(tasks_);
  }
  for (auto& task : batch) {
    // Once a task calls exit(), the rest of the batch is dropped.
    if (exit_code_) return;
    task();
  }
}

void DesktopShell::exit(int code) {
  require_main_thread("exit");
  // The first code wins: exit(3) followed by exit(0) makes run() return 3.
  if (!exit_code_) exit_code_ = code;
  g_main_loop_quit(loop_->loop);
}

void DesktopShell::restart() {
  require_main_thread("restart");
  // The new process is this session's agent from its start on.
  if (session_name_) session_name_->release();
  session_lock_.release();
  if (auto started = relaunch(config_.executable); !started)
    logf("shell: restart failed: {}", started.error());
  exit(0);
}

Status DesktopShell::start_command_bridge(CommandHandler handler) {
  require_main_thread("start_command_bridge");
  BridgeConfig config;
  config.assets = settings_page_assets();
  config.handler = std::move(handler);
  config.dispatch = [this](std::function<void()> task) { dispatch(std::move(task)); };
  auto bridge = start_bridge(std::move(config));
  if (!bridge) return std::unexpected(bridge.error());
  bridge_ = std::move(*bridge);
  window_->set_page(bridge_->port(), [bridge = bridge_.get()] { return bridge->token(); });
  return {};
}

void DesktopShell::set_menu_handler(MenuHandler handler) {
  require_main_thread("set_menu_handler");
  menu_handler_ = std::move(handler);
}

void DesktopShell::set_close_listener(CloseListener listener) {
  require_main_thread("set_close_listener");
  close_listener_ = std::move(listener);
}

void DesktopShell::click_menu_item(const std::string& id) {
  if (menu_handler_) menu_handler_(id);
}

bool DesktopShell::close_requested(const std::string& label) {
  // Without a listener the answer is false, on which SettingsWindow hides the window itself.
  return close_listener_ && close_listener_(label);
}

// A session where nothing shows the tray icon leaves the user no way to Settings but a signal: a launch by
// the user opens the window then (one from the login's autostart does not, as its panel may come later).
void DesktopShell::tray_host_changed(bool present) {
  const bool first_answer = !tray_host_;
  tray_host_ = present;
  if (first_answer && !present && !config_.autostarted) click_menu_item(kSettingsLabel);
}

void DesktopShell::appearance_changed() {
  // The tray is null until the first show_tray(), but the theme can change before that.
  if (tray_) tray_->appearance_changed();
  window_->set_dark(appearance_->dark());
}

Status DesktopShell::show_tray(const TrayModel& model) {
  require_main_thread("show_tray");
  if (!tray_) {
    tray_ = std::make_unique<Tray>(TrayConfig{
        .icon_dir = config_.runtime_dir / kIconDir,
        .on_click = [this](const std::string& id) { click_menu_item(id); },
        .dark = [this] { return appearance_->dark(); },
        .on_host = [this](bool present) { tray_host_changed(present); },
    });
  }
  return tray_->show(model);
}

bool DesktopShell::has_window(const std::string& label) const {
  require_main_thread("has_window");
  return label == kSettingsLabel;
}

Status DesktopShell::show_window(const std::string& label) {
  require_main_thread("show_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->show();
}

Status DesktopShell::hide_window(const std::string& label) {
  require_main_thread("hide_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->hide();
}

Status DesktopShell::unminimize_window(const std::string& label) {
  require_main_thread("unminimize_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->unminimize();
}

Status DesktopShell::focus_window(const std::string& label) {
  require_main_thread("focus_window");
  if (label != kSettingsLabel) return no_such_window(label);
  return window_->focus();
}

}  // namespace orvanta::platform::gtk
