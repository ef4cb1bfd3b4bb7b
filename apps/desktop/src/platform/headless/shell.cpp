#include "platform/headless/shell.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "settings/page.h"
#include "sys/dirs.h"
#include "sys/process.h"

namespace orvanta::platform {
namespace {

// Builds a new string one character at a time, so the ampersand of an entity it adds is not
// escaped again. The result fits HTML text and double-quoted attributes.
std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Status no_such_window(const std::string& label) {
  return std::unexpected("window '" + label + "' not found");
}

}  // namespace

namespace {
// One set serves both the mask and sigwait: a signal must be blocked before sigwait collects it,
// or its default action would end the process.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}
}  // namespace

HeadlessShell::HeadlessShell(HeadlessConfig config)
    : config_(std::move(config)), main_thread_(std::this_thread::get_id()) {
  // Blocked before the shell starts any thread, so every thread inherits the mask and only sigwait sees them.
  if (config_.handle_signals) {
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
}

bool HeadlessShell::become_primary_instance() {
  require_main_thread("become_primary_instance");
  auto lock = SessionLock::take(config_.runtime_dir);
  // Better two agents than none: a lock that cannot be taken does not keep this one from starting.
  if (!lock) {
    logf("shell: {}; starting without the session lock (non-fatal)", lock.error());
    return true;
  }
  if (lock->held()) {
    session_lock_ = std::move(*lock);
    return true;
  }
  if (auto asked = ask_holder_to_show_settings(lock->holder()); !asked)
    logf("shell: another agent runs in this session but cannot be asked to show Settings: {}", asked.error());
  return false;
}

// The detached loop has no end and uses this, so the shell has to live as long as the process.
void HeadlessShell::start_signal_thread() {
  sigset_t set = control_signals();
  std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      // Reuses the menu path, which only queues a task here; the handler itself runs on the main
      // thread.
      click_menu_item(sig == SIGUSR1 ? "settings" : "quit");
    }
  }).detach();
}

void HeadlessShell::require_main_thread(const char* method) const {
  if (std::this_thread::get_id() == main_thread_) return;
  std::fprintf(stderr, "programming error: shell method %s called off the main thread\n", method);
  std::abort();
}

int HeadlessShell::run(const std::function<void()>& on_start) {
  // Stored before on_start, whose calls to the shell's methods would otherwise abort when run is
  // called on a thread other than the constructing one.
  main_thread_.store(std::this_thread::get_id());
  if (config_.handle_signals) start_signal_thread();
  on_start();
  std::unique_lock lock(loop_mutex_);
  while (!exit_code_) {
    loop_cv_.wait(lock, [&] { return exit_code_ || !tasks_.empty(); });
    // Checks the exit code between tasks: once a task calls exit, the tasks still queued are left
    // unrun.
    while (!tasks_.empty() && !exit_code_) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // A task runs unlocked because it may call dispatch or exit, which take loop_mutex_
      // themselves.
      lock.unlock();
      task();
      lock.lock();
    }
  }
  return *exit_code_;
}

void HeadlessShell::dispatch(std::function<void()> task) {
  std::lock_guard lock(loop_mutex_);
  tasks_.push_back(std::move(task));
  loop_cv_.notify_one();
}

// Drains the queue in order, including tasks added by the tasks it runs: one task that queues
// another gives 2. Unlike run, it does not stop at an exit code.
size_t HeadlessShell::run_pending_tasks() {
  require_main_thread("run_pending_tasks");
  size_t ran = 0;
  while (true) {
    std::function<void()> task;
    {
      std::lock_guard lock(loop_mutex_);
      if (tasks_.empty()) return ran;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
}

void HeadlessShell::exit(int code) {
  require_main_thread("exit");
  std::lock_guard lock(loop_mutex_);
  // The first code wins: exit(3) followed by exit(0) leaves 3.
  if (!exit_code_) exit_code_ = code;
  loop_cv_.notify_all();
}

void HeadlessShell::restart() {
  require_main_thread("restart");
  // The new process is this session's agent from its start on.
  session_lock_.release();
  if (auto started = relaunch(config_.executable); !started)
    logf("shell: restart failed: {}", started.error());
  {
    std::lock_guard lock(loop_mutex_);
    ++restarts_;
  }
  exit(0);
}

Status HeadlessShell::start_command_bridge(CommandHandler handler) {
  require_main_thread("start_command_bridge");
  BridgeConfig config;
  config.assets = settings_page_assets();
  config.handler = std::move(handler);
  // The bridge gets the shell's queue to run work on, so it needs no knowledge of the main thread.
  config.dispatch = [this](std::function<void()> task) { dispatch(std::move(task)); };
  auto bridge = start_bridge(std::move(config));
  if (!bridge) {
    // The page is replaced on failure too, so that a page from an earlier bridge does not send the
    // browser to a dead port. The caller gets the bridge's error, not the page's.
    if (auto page = write_launch_page(launch_page_unavailable_html()); !page)
      logf("settings: cannot write the launch page: {} (non-fatal)", page.error());
    return std::unexpected(bridge.error());
  }
  bridge_ = std::move(*bridge);
  return write_launch_page(launch_page_redirect_html(bridge_->port(), bridge_->token()));
}

void HeadlessShell::set_menu_handler(MenuHandler handler) {
  require_main_thread("set_menu_handler");
  std::lock_guard lock(loop_mutex_);
  menu_handler_ = std::move(handler);
}

void HeadlessShell::set_close_listener(CloseListener listener) {
  require_main_thread("set_close_listener");
  std::lock_guard lock(loop_mutex_);
  close_listener_ = std::move(listener);
}

void HeadlessShell::click_menu_item(const std::string& id) {
  dispatch([this, id] {
    MenuHandler handler;
    {
      std::lock_guard lock(loop_mutex_);
      // Copied under the lock and called after it, so a handler may replace itself or queue more
      // work without a deadlock.
      handler = menu_handler_;
    }
    if (handler) handler(id);
  });
}

void HeadlessShell::request_window_close(const std::string& label) {
  dispatch([this, label] {
    CloseListener listener;
    {
      std::lock_guard lock(loop_mutex_);
      listener = close_listener_;
    }
    // A listener that returns true has dealt with the close. With no listener, or on false, the
    // window is hidden here; a label that is not the window's changes nothing.
    if (listener && listener(label)) return;
    std::lock_guard lock(window_mutex_);
    if (label == window_.label) window_.visible = window_.focused = false;
  });
}

Status HeadlessShell::show_tray(const TrayModel& model) {
  require_main_thread("show_tray");
  std::lock_guard lock(tray_mutex_);
  tray_.exists = true;
  tray_.model = model;
  ++tray_.shows;
  return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
  require_main_thread("has_window");
  std::lock_guard lock(window_mutex_);
  return label == window_.label;
}

Status HeadlessShell::show_window(const std::string& label) {
  require_main_thread("show_window");
  {
    std::lock_guard lock(window_mutex_);
    if (label != window_.label) return no_such_window(label);
    window_.visible = true;
  }
  // Opened outside the lock, so starting a process does not hold up threads that ask for window().
  // The call succeeds even if the opener fails, which is only logged.
  open_launch_page();
  return {};
}

Status HeadlessShell::hide_window(const std::string& label) {
  require_main_thread("hide_window");
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.visible = false;
  // Focus goes with visibility, so a hidden window is not reported as focused.
  window_.focused = false;
  return {};
}

Status HeadlessShell::unminimize_window(const std::string& label) {
  require_main_thread("unminimize_window");
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.minimized = false;
  return {};
}

Status HeadlessShell::focus_window(const std::string& label) {
  require_main_thread("focus_window");
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.focused = true;
  return {};
}

void HeadlessShell::open_launch_page() {
  if (config_.opener.empty()) return;
  // A page trades its token once: each opening gets the bridge's current one-time token, so a launch page
  // opened a second time (or from the browser's history) is not a spent address.
  if (bridge_) {
    if (auto page = write_launch_page(launch_page_redirect_html(bridge_->port(), bridge_->token())); !page)
      logf("settings: cannot write the launch page: {} (non-fatal)", page.error());
  }
  // The browser's own chatter is not the agent's log; a failed start still shows in the exit status.
  auto child = spawn(config_.opener, {launch_page_path().string()}, {.discard_output = true});
  if (!child) {
    logf("shell: cannot open the settings page with {}: {} (non-fatal)", config_.opener, child.error());
    return;
  }
  // The opener may wait on the browser; reap it off the main thread.
  std::thread([c = std::move(*child)]() mutable { (void)c.wait(); }).detach();
}

std::filesystem::path HeadlessShell::launch_page_path() const {
  return config_.runtime_dir / "settings.html";
}

Status HeadlessShell::write_launch_page(const std::string& html) {
  // The directory must exist before the file can be written into it; its error is returned and no
  // page is written.
  if (auto made = files::create_private_dir(config_.runtime_dir); !made) return made;
  return files::write_atomic(launch_page_path(), html, 0600);
}

TrayState HeadlessShell::tray() const {
  std::lock_guard lock(tray_mutex_);
  return tray_;
}

WindowModel HeadlessShell::window() const {
  std::lock_guard lock(window_mutex_);
  return window_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(loop_mutex_);
  return exit_code_;
}

int HeadlessShell::restarts() const {
  std::lock_guard lock(loop_mutex_);
  return restarts_;
}

std::string launch_page_redirect_html(uint16_t port, const std::string& token) {
  // The token follows the #, a part of the URL that browsers do not send in the request. Port 4000
  // and token abc give a path of /index.html#token=abc on port 4000.
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/index.html#token=" + token;
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Orvanta Settings</title>\n"
         "<meta http-equiv=\"refresh\" content=\"0;url=" +
         html_escape(url) + "\">\n<script>location.replace(" + "\"" + url + "\");</script>\n";
}

std::string launch_page_unavailable_html() {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Orvanta Settings</title>\n"
         "<p>The Orvanta settings page is not available in this build.</p>\n";
}

}  // namespace orvanta::platform
