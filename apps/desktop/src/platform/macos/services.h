#pragma once
// The macOS machine services: caffeinate, pmset, killall, osascript, scutil, sw_vers and open at their fixed
// paths, the login, MediaRemote, ApplicationServices, ServiceManagement and UserNotifications frameworks looked
// up at run time, the lid-closed helper daemon, and a per-user LaunchAgent for launch at login. Compiled on
// every system: where a tool or framework is missing the operation takes its failure path.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/macos/helper_client.h"
#include "platform/macos/notifications.h"
#include "platform/macos/paths.h"
#include "platform/services.h"

namespace orvanta::platform::macos {

// Between `scutil` and a name: a system that hangs must not hold pairing forever.
inline constexpr std::chrono::seconds kScutilTimeout{10};
inline constexpr const char* kFallbackDeviceName = "My Mac";
inline constexpr const char* kLaunchAgentLabel = "com.orvanta.desktop";

struct Config {
  Paths paths;
  std::filesystem::path home;        // ~/Library/LaunchAgents lives here
  std::filesystem::path executable;  // what the LaunchAgent starts
  helper::LeaseTiming lease_timing;
};

class Services : public MachineServices {
 public:
  explicit Services(Config config)
      : config_(std::move(config)), notifications_(std::make_unique<NotificationCenter>(config_.paths)) {}

  std::string platform_name() const override { return "macos"; }
  std::string device_name() override;
  std::optional<std::string> os_version() override;
  Capabilities capabilities() override;
  std::optional<bool> accessibility_trusted() override;
  Appearance appearance() override;

  std::expected<std::unique_ptr<KeepAwakeHold>, std::string> hold_awake(uint64_t secs,
                                                                        bool lid_closed) override;
  Status lock_screen() override;
  Status sleep_now() override;
  Status media_play_pause() override;
  Status change_volume(VolumeStep step) override;

  Status autostart_enable() override;
  Status autostart_disable() override;
  std::expected<bool, std::string> autostart_is_enabled() override;

  std::expected<ExitStatus, std::string> open(const std::string& target) override;
  std::expected<ExitStatus, std::string> reveal(const std::string& file) override;
  std::optional<std::string> system_pane_url(const std::string& pane) override;
  bool request_accessibility() override;

  void notification_request_authorization(std::function<void(bool granted, bool error)> done) override;
  void notification_settings(std::function<void(NotificationStatus status)> done) override;
  void notification_add(const std::string& id, const std::string& title, const std::string& body,
                        std::function<void(bool error)> done) override;

  HelperStatus helper_status() override;
  Status install_helper() override;
  Status uninstall_helper() override;
  Status clear_lid_closed() override;
  std::optional<bool> disablesleep_active() override;
  std::optional<std::string> lid_closed_stuck_warning() override;

  std::string cli_shim_path() const override { return config_.paths.cli_shim; }
  Status run_privileged(const std::string& script) override;

  const Config& config() const { return config_; }

 private:
  std::filesystem::path launch_agent_path() const;
  Config config_;
  std::unique_ptr<NotificationCenter> notifications_;
};

// Whether the "AppleInterfaceStyle" user default's value means dark mode: "Dark", compared without regard to
// ASCII letter case (and only ASCII: no other character folds into one of its letters).
bool is_dark_style(std::string_view value);

// The log lines for `pmset -g assertions` output: a heading, then every non-blank line listed after the
// "Listed by owning process" header, trimmed and indented by two spaces; nothing when there is none.
std::vector<std::string> assertion_log_lines(std::string_view pmset_output);

// Backslashes doubled, then every double quote escaped, for text placed inside an AppleScript string.
std::string escape_applescript(std::string_view text);

// The AppleScript volume commands.
std::string volume_script(VolumeStep step);

// The LaunchAgent property list that starts `executable` at login.
std::string launch_agent_plist(const std::string& executable);

}  // namespace orvanta::platform::macos
