#pragma once
// The Linux machine services: launch at login through an XDG autostart entry, the opener, banners through
// the freedesktop notification service.
#include <filesystem>
#include <memory>
#include <string>

#include "platform/macos/services.h"
#include "platform/services.h"

namespace orvanta::platform::linux {

struct Config {
  std::filesystem::path autostart_dir;  // $XDG_CONFIG_HOME/autostart
  std::filesystem::path executable;     // what the autostart entry starts
  // Found on PATH: desktops and sandboxes put their own opener there.
  std::string opener = "xdg-open";
  // The freedesktop notification service is reached through this library, loaded at run time.
  std::string dbus_library = "libdbus-1.so.3";
  // The machine actions still go the macOS way until the session's own services take them over.
  macos::Config actions;
};

// From XDG_CONFIG_HOME and HOME.
Config config_from_environment(const std::filesystem::path& executable, const std::filesystem::path& home);

class Services final : public MachineServices {
 public:
  explicit Services(Config config);

  std::string platform_name() const override { return actions_.platform_name(); }
  std::string device_name() override { return actions_.device_name(); }
  std::optional<std::string> os_version() override { return actions_.os_version(); }
  Capabilities capabilities() override { return actions_.capabilities(); }
  std::optional<bool> accessibility_trusted() override { return actions_.accessibility_trusted(); }
  Appearance appearance() override { return Appearance::Light; }

  std::expected<std::unique_ptr<KeepAwakeHold>, std::string> hold_awake(uint64_t secs,
                                                                        bool lid_closed) override {
    return actions_.hold_awake(secs, lid_closed);
  }
  Status lock_screen() override { return actions_.lock_screen(); }
  Status sleep_now() override { return actions_.sleep_now(); }
  Status media_play_pause() override { return actions_.media_play_pause(); }
  Status change_volume(VolumeStep step) override { return actions_.change_volume(step); }

  Status autostart_enable() override;
  Status autostart_disable() override;
  std::expected<bool, std::string> autostart_is_enabled() override;

  std::expected<ExitStatus, std::string> open(const std::string& target) override;
  std::expected<ExitStatus, std::string> reveal(const std::string& file) override;
  std::optional<std::string> system_pane_url(const std::string& pane) override {
    return actions_.system_pane_url(pane);
  }
  bool request_accessibility() override { return actions_.request_accessibility(); }

  void notification_request_authorization(std::function<void(bool granted, bool error)> done) override;
  void notification_settings(std::function<void(NotificationStatus status)> done) override;
  void notification_add(const std::string& id, const std::string& title, const std::string& body,
                        std::function<void(bool error)> done) override;

  HelperStatus helper_status() override { return actions_.helper_status(); }
  Status install_helper() override { return actions_.install_helper(); }
  Status uninstall_helper() override { return actions_.uninstall_helper(); }
  Status clear_lid_closed() override { return actions_.clear_lid_closed(); }
  std::optional<bool> disablesleep_active() override { return actions_.disablesleep_active(); }
  std::optional<std::string> lid_closed_stuck_warning() override {
    return actions_.lid_closed_stuck_warning();
  }

  std::string cli_shim_path() const override { return config_.actions.paths.cli_shim; }
  Status run_privileged(const std::string& script) override { return actions_.run_privileged(script); }

 private:
  std::filesystem::path autostart_entry() const;
  Config config_;
  macos::Services actions_;
};

// Exec key quoting of the desktop entry format.
std::string desktop_exec_quote(const std::string& path);

}  // namespace orvanta::platform::linux
