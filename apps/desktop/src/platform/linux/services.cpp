#include "platform/linux/services.h"

#include <cstdlib>

#include "files.h"
#include "platform/linux/notifications.h"
#include "threads.h"

namespace orvanta::platform::linux {
namespace {

constexpr const char* kAutostartFile = "com.orvanta.desktop.desktop";

}  // namespace

Config config_from_environment(const std::filesystem::path& executable, const std::filesystem::path& home) {
  Config c;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::path base =
      config_home && *config_home == '/' ? std::filesystem::path(config_home) : home / ".config";
  c.autostart_dir = base / "autostart";
  c.executable = executable;
  c.actions.home = home;
  c.actions.executable = executable;
  // Until the session's own services take the actions over, the tools are looked up on PATH, as before.
  for (auto* tool : {&c.actions.paths.caffeinate, &c.actions.paths.killall, &c.actions.paths.osascript,
                     &c.actions.paths.scutil, &c.actions.paths.sw_vers})
    *tool = std::filesystem::path(*tool).filename().string();
  return c;
}

Services::Services(Config config) : config_(std::move(config)), actions_(config_.actions) {}

std::string desktop_exec_quote(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::filesystem::path Services::autostart_entry() const {
  return config_.autostart_dir / kAutostartFile;
}

Status Services::autostart_enable() {
  if (auto made = files::create_dir_all(config_.autostart_dir); !made) return made;
  std::string entry =
      "[Desktop Entry]\nType=Application\nName=Orvanta\nComment=Orvanta desktop agent\nExec=" +
      desktop_exec_quote(config_.executable.string()) + "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return files::write_atomic(autostart_entry(), entry, 0644);
}

Status Services::autostart_disable() {
  std::error_code ec;
  std::filesystem::remove(autostart_entry(), ec);
  if (ec) return std::unexpected(ec.message());
  return {};
}

std::expected<bool, std::string> Services::autostart_is_enabled() {
  std::error_code ec;
  bool exists = std::filesystem::exists(autostart_entry(), ec);
  if (ec) return std::unexpected(ec.message());
  return exists;
}

std::expected<ExitStatus, std::string> Services::open(const std::string& target) {
  return run_status(config_.opener, {target});
}

// Freedesktop openers cannot select a file; they open the folder that holds it.
std::expected<ExitStatus, std::string> Services::reveal(const std::string& file) {
  auto folder = std::filesystem::path(file).parent_path();
  return run_status(config_.opener, {folder.empty() ? std::string(".") : folder.string()});
}

// The session bus may keep a caller waiting; like a notification center, these answer from a thread of
// their own, so the settings page's snapshot on the main thread never waits for the bus.
void Services::notification_request_authorization(std::function<void(bool granted, bool error)> done) {
  spawn_or_report(
      [library = config_.dbus_library, done] { linux::notification_request_authorization(library, done); },
      [&](const char*) { done(false, true); });
}

void Services::notification_settings(std::function<void(NotificationStatus status)> done) {
  spawn_or_report([library = config_.dbus_library, done] { linux::notification_settings(library, done); },
                  [](const char*) {});
}

void Services::notification_add(const std::string&, const std::string& title, const std::string& body,
                                std::function<void(bool error)> done) {
  spawn_or_report([library = config_.dbus_library, title, body,
                   done] { linux::notification_add(library, title, body, done); },
                  [&](const char*) { done(true); });
}

}  // namespace orvanta::platform::linux
