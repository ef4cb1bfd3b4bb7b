#pragma once
// Machine services: what the machine does and tells. The agent's core reaches the operating system only
// through this interface; main makes the implementation the build chose (macOS tools and frameworks, or the
// Linux session's services) and hands it to the app. Every method may block, so the core calls them from
// worker threads, never from the main thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sys/process.h"

namespace orvanta::platform {

using Status = std::expected<void, std::string>;

enum class Appearance { Light, Dark };

enum class VolumeStep { Up, Down, MuteToggle };

// How a keep-awake session ends. Where the lid-closed hold cannot outlive the agent's own decision (Linux), a
// session that ends with the lid shut puts the machine to sleep.
enum class HoldEnd { Stopped, Expired, Replaced, Quit };

// A running keep-awake session on the machine's side. Destroying it releases it as Stopped.
class KeepAwakeHold {
 public:
  virtual ~KeepAwakeHold() = default;
  // True once the hold ended without being asked to (the keep-awake process exited).
  virtual bool lapsed() = 0;
  // Ends the hold and waits until the machine is free to sleep again.
  virtual void release(HoldEnd how) = 0;
};

struct Capabilities {
  bool can_keep_awake = false;
  bool can_lock_screen = false;
  bool can_sleep_machine = false;
  // Whether a sound server with an output answers; empty where volume goes through a tool that is always
  // there (macOS).
  std::optional<bool> can_change_volume;
};

// The lid-closed helper as the settings page shows it.
struct HelperStatus {
  std::string state;  // not_installed, installed, requires_approval, not_found, error, not_needed
  std::string label = "com.orvanta.helper";
  std::optional<std::string> detail;
  bool operator==(const HelperStatus&) const = default;
};

// Notification authorization as a notification center reports it.
// 0 not determined, 1 denied, 2 authorized, 3 provisional, 4 ephemeral.
using NotificationStatus = int;

class MachineServices {
 public:
  virtual ~MachineServices() = default;

  // Facts.
  // "macos" or "linux": sent when pairing, shown on the page and in diagnostics.
  virtual std::string platform_name() const = 0;
  // The name the user gave this computer, or a generic name for this kind of computer.
  virtual std::string device_name() = 0;
  virtual std::optional<std::string> os_version() = 0;
  virtual Capabilities capabilities() = 0;
  // Calls changed (from any thread, later calls replacing earlier listeners) whenever a service that
  // capabilities() depends on comes or goes, so that they are asked again at once. A system whose
  // capabilities do not change while the agent runs never calls.
  virtual void watch_capabilities(std::function<void()> changed) { (void)changed; }
  virtual std::optional<bool> accessibility_trusted() = 0;
  virtual Appearance appearance() = 0;

  // Actions. Errors are texts for the command's outcome.
  virtual std::expected<std::unique_ptr<KeepAwakeHold>, std::string> hold_awake(uint64_t secs,
                                                                                bool lid_closed) = 0;
  virtual Status lock_screen() = 0;
  // Ends every other keep-awake holder of the machine's that it can, then sleeps.
  virtual Status sleep_now() = 0;
  virtual Status media_play_pause() = 0;
  virtual Status change_volume(VolumeStep step) = 0;

  // Launch at login (per user).
  virtual Status autostart_enable() = 0;
  virtual Status autostart_disable() = 0;
  virtual std::expected<bool, std::string> autostart_is_enabled() = 0;

  // Opens a URL or a folder with the user's default application, or shows a file in the file manager.
  // The error is the opener's spawn failure; an exit status is the caller's to judge.
  virtual std::expected<ExitStatus, std::string> open(const std::string& target) = 0;
  virtual std::expected<ExitStatus, std::string> reveal(const std::string& file) = 0;
  // The address of a system settings pane ("login_items", "accessibility", "notifications"), if this
  // system has one.
  virtual std::optional<std::string> system_pane_url(const std::string& pane) = 0;
  // Asks the system to offer the accessibility permission; whether the agent holds it now.
  virtual bool request_accessibility() = 0;

  // Notifications; completions may run on any thread.
  virtual void notification_request_authorization(std::function<void(bool granted, bool error)> done) = 0;
  virtual void notification_settings(std::function<void(NotificationStatus status)> done) = 0;
  virtual void notification_add(const std::string& id, const std::string& title, const std::string& body,
                                std::function<void(bool error)> done) = 0;

  // The lid-closed helper: its registration, the one-shot clear, the system's disable-sleep setting.
  virtual HelperStatus helper_status() = 0;
  virtual Status install_helper() = 0;
  virtual Status uninstall_helper() = 0;
  virtual Status clear_lid_closed() = 0;
  virtual std::optional<bool> disablesleep_active() = 0;
  // The start-up warning when the lid-closed setting was left on by an earlier run; nothing otherwise.
  virtual std::optional<std::string> lid_closed_stuck_warning() = 0;

  // The command-line shim: where it goes, and a shell script run with administrator rights after the user
  // agreed. The script carries everything it needs: root never reads a file the user can write. Errors are
  // the page's texts ("Installation cancelled.", "Install failed: …").
  virtual std::string cli_shim_path() const = 0;
  // Where the system's package puts the command-line program on PATH itself (a link to, or a wrapper of,
  // the agent's own), if it does; such a command is the agent's CLI installed, not a stranger's.
  virtual std::optional<std::string> packaged_cli_path() const { return std::nullopt; }
  virtual Status run_privileged(const std::string& script) = 0;
};

}  // namespace orvanta::platform
