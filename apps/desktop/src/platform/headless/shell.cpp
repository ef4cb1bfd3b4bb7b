#include "platform/headless_shell.h"

#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "files.h"
#include "log.h"
#include "page_assets.h"
#include "platform/process.h"

namespace orvanta::platform {
namespace {

constexpr const char* kBundleId = "com.orvanta.desktop";

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::expected<std::filesystem::path, std::string> home_dir() {
  std::string home = env_or_empty("HOME");
  if (!home.empty()) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected("cannot determine the home directory");
}

// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg_dir(const char* name) {
  std::string v = env_or_empty(name);
  if (v.empty() || v.front() != '/') return std::nullopt;
  return std::filesystem::path(v);
}

std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::vector<std::string> self_arguments() {
  std::vector<std::string> args;
  auto text = files::read_all("/proc/self/cmdline");
  if (!text) return args;
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // argv[0]
  return args;
}

// Exec key quoting of the desktop entry format.
std::string desktop_exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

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

std::expected<HeadlessConfig, std::string> headless_config_from_environment() {
  auto home = home_dir();
  HeadlessConfig c;
  auto data_home = xdg_dir("XDG_DATA_HOME");
  if (!data_home && !home) return std::unexpected(home.error());
  c.data_dir = (data_home ? *data_home : *home / ".local" / "share") / kBundleId;
  auto runtime = xdg_dir("XDG_RUNTIME_DIR");
  c.runtime_dir = runtime ? *runtime / kBundleId : c.data_dir;
  auto config_home = xdg_dir("XDG_CONFIG_HOME");
  c.autostart_dir = (config_home ? *config_home : (home ? *home : c.data_dir) / ".config") / "autostart";
  c.executable = self_executable();
  c.resource_dir = c.executable.parent_path();
  return c;
}

namespace {
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}
}  // namespace

HeadlessShell::HeadlessShell(HeadlessConfig config) : config_(std::move(config)) {
  // Blocked before the shell starts any thread, so every thread inherits the mask and only sigwait sees them.
  if (config_.handle_signals) {
    sigset_t set = control_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
}

void HeadlessShell::start_signal_thread() {
  sigset_t set = control_signals();
  std::thread([this, set] {
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      click_menu_item(sig == SIGUSR1 ? "settings" : "quit");
    }
  }).detach();
}

int HeadlessShell::run(const std::function<void()>& on_start) {
  if (config_.handle_signals) start_signal_thread();
  on_start();
  std::unique_lock lock(loop_mutex_);
  while (!exit_code_) {
    loop_cv_.wait(lock, [&] { return exit_code_ || !tasks_.empty(); });
    while (!tasks_.empty() && !exit_code_) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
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

size_t HeadlessShell::run_pending_tasks() {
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
  std::lock_guard lock(loop_mutex_);
  if (!exit_code_) exit_code_ = code;
  loop_cv_.notify_all();
}

void HeadlessShell::restart() {
  std::filesystem::path exe = config_.executable.empty() ? self_executable() : config_.executable;
  auto child = spawn(exe.string(), self_arguments(), {.search_path = false, .env = std::nullopt});
  if (!child) {
    logf("shell: restart failed: {}", child.error());
  } else {
    child->detach();
  }
  {
    std::lock_guard lock(loop_mutex_);
    ++restarts_;
  }
  exit(0);
}

Status HeadlessShell::start_command_bridge(CommandHandler handler) {
  BridgeConfig config;
  for (size_t i = 0; i < embedded::page_assets_count; ++i) {
    const auto& a = embedded::page_assets[i];
    config.assets.push_back({a.path, a.content_type, {a.data, a.size}});
  }
  config.handler = std::move(handler);
  config.dispatch = [this](std::function<void()> task) { dispatch(std::move(task)); };
  auto bridge = start_bridge(std::move(config));
  if (!bridge) return std::unexpected(bridge.error());
  bridge_ = std::move(*bridge);
  return write_launch_page(launch_page_redirect_html(bridge_->port(), bridge_->token()));
}

void HeadlessShell::set_menu_handler(MenuHandler handler) {
  std::lock_guard lock(loop_mutex_);
  menu_handler_ = std::move(handler);
}

void HeadlessShell::set_close_listener(CloseListener listener) {
  std::lock_guard lock(loop_mutex_);
  close_listener_ = std::move(listener);
}

void HeadlessShell::click_menu_item(const std::string& id) {
  dispatch([this, id] {
    MenuHandler handler;
    {
      std::lock_guard lock(loop_mutex_);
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
    if (listener && listener(label)) return;
    std::lock_guard lock(window_mutex_);
    if (label == window_.label) window_.visible = window_.focused = false;
  });
}

Status HeadlessShell::create_tray(TrayConfig config) {
  std::lock_guard lock(tray_mutex_);
  tray_.exists = true;
  tray_.config = std::move(config);
  tray_.title.reset();
  return {};
}

bool HeadlessShell::has_tray(const std::string& id) const {
  std::lock_guard lock(tray_mutex_);
  return tray_.exists && tray_.config.id == id;
}

Status HeadlessShell::set_tray_image(const std::string& id, const Image& image, bool is_template) {
  std::lock_guard lock(tray_mutex_);
  if (!tray_.exists || tray_.config.id != id) return std::unexpected("tray icon '" + id + "' not found");
  tray_.config.image = image;
  tray_.config.image_is_template = is_template;
  return {};
}

Status HeadlessShell::set_tray_tooltip(const std::string& id, const std::string& tooltip) {
  std::lock_guard lock(tray_mutex_);
  if (!tray_.exists || tray_.config.id != id) return std::unexpected("tray icon '" + id + "' not found");
  tray_.config.tooltip = tooltip;
  return {};
}

Status HeadlessShell::set_tray_title(const std::string& id, const std::optional<std::string>& title) {
  std::lock_guard lock(tray_mutex_);
  if (!tray_.exists || tray_.config.id != id) return std::unexpected("tray icon '" + id + "' not found");
  tray_.title = title;
  return {};
}

MenuEntry* HeadlessShell::find_item(const std::string& item_id) {
  for (auto& entry : tray_.config.menu)
    if (!entry.separator && entry.id == item_id) return &entry;
  return nullptr;
}

Status HeadlessShell::set_menu_text(const std::string& item_id, const std::string& text) {
  std::lock_guard lock(tray_mutex_);
  MenuEntry* entry = find_item(item_id);
  if (!entry) return std::unexpected("menu item '" + item_id + "' not found");
  entry->text = text;
  return {};
}

Status HeadlessShell::set_menu_enabled(const std::string& item_id, bool enabled) {
  std::lock_guard lock(tray_mutex_);
  MenuEntry* entry = find_item(item_id);
  if (!entry) return std::unexpected("menu item '" + item_id + "' not found");
  entry->enabled = enabled;
  return {};
}

bool HeadlessShell::has_window(const std::string& label) const {
  std::lock_guard lock(window_mutex_);
  return label == window_.label;
}

Status HeadlessShell::show_window(const std::string& label) {
  {
    std::lock_guard lock(window_mutex_);
    if (label != window_.label) return no_such_window(label);
    window_.visible = true;
  }
  open_launch_page();
  return {};
}

Status HeadlessShell::hide_window(const std::string& label) {
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.visible = false;
  window_.focused = false;
  return {};
}

Status HeadlessShell::unminimize_window(const std::string& label) {
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.minimized = false;
  return {};
}

Status HeadlessShell::focus_window(const std::string& label) {
  std::lock_guard lock(window_mutex_);
  if (label != window_.label) return no_such_window(label);
  window_.focused = true;
  return {};
}

void HeadlessShell::open_launch_page() {
  if (config_.opener.empty()) return;
  auto child = spawn(config_.opener, {launch_page_path().string()});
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
  if (auto made = files::create_dir_all(config_.runtime_dir, 0700); !made) return made;
  return files::write_atomic(launch_page_path(), html, 0600);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() const {
  if (config_.data_dir.empty()) return std::unexpected("no application data directory");
  return config_.data_dir;
}

std::expected<std::filesystem::path, std::string> HeadlessShell::resource_dir() const {
  if (config_.resource_dir.empty()) return std::unexpected("no resource directory");
  return config_.resource_dir;
}

Status HeadlessShell::autostart_enable() {
  if (auto made = files::create_dir_all(config_.autostart_dir); !made) return made;
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Orvanta\nComment=Orvanta desktop agent\nExec=" +
      desktop_exec_quote(config_.executable.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return files::write_atomic(config_.autostart_dir / "com.orvanta.desktop.desktop", entry, 0644);
}

Status HeadlessShell::autostart_disable() {
  std::error_code ec;
  std::filesystem::remove(config_.autostart_dir / "com.orvanta.desktop.desktop", ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> HeadlessShell::autostart_is_enabled() const {
  std::error_code ec;
  bool exists = std::filesystem::exists(config_.autostart_dir / "com.orvanta.desktop.desktop", ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

TrayModel HeadlessShell::tray() const {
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
