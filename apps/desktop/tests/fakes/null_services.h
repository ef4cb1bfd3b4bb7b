/*
 * Answers each machine-service call with a fixed value and keeps no state, so calls may come in
 * any order. Most failing actions go through no(), which adds a shared ending to the action's
 * name, while calls with another result type build their own error text. Callbacks that are
 * answered run before the call returns, on the caller's thread. A deriving test replaces single
 * methods and inherits the refusals for the rest.
 */
#pragma once
// Machine services that can do nothing: every action fails with a text naming it, every fact is empty.
// Tests derive from it and override what they watch.
#include "platform/services.h"

namespace orvanta::testing {

class NullServices : public platform::MachineServices {
 public:
  using Status = platform::Status;
  // For example no("lock") yields the error "lock: not available here", so a test can tell from
  // the text which action was reached.
  static Status no(const char* what) { return std::unexpected(std::string(what) + ": not available here"); }

  std::string platform_name() const override { return "test"; }
  std::string device_name() override { return "Test Computer"; }
  std::optional<std::string> os_version() override { return std::nullopt; }
  platform::Capabilities capabilities() override { return {}; }
  std::optional<bool> accessibility_trusted() override { return std::nullopt; }
  platform::Appearance appearance() override { return platform::Appearance::Light; }
  std::expected<std::unique_ptr<platform::KeepAwakeHold>, std::string> hold_awake(uint64_t, bool) override {
    return std::unexpected("keep_awake: not available here");
  }
  Status lock_screen() override { return no("lock"); }
  Status sleep_now() override { return no("sleep"); }
  Status media_play_pause() override { return no("media_play_pause"); }
  Status change_volume(platform::VolumeStep) override { return no("volume"); }
  Status autostart_enable() override { return no("autostart"); }
  Status autostart_disable() override { return no("autostart"); }
  // A successful answer of "off", not an error, although enabling and disabling both fail.
  std::expected<bool, std::string> autostart_is_enabled() override { return false; }
  std::expected<platform::ExitStatus, std::string> open(const std::string&) override {
    return std::unexpected("no opener");
  }
  std::expected<platform::ExitStatus, std::string> reveal(const std::string&) override {
    return std::unexpected("no opener");
  }
  std::optional<std::string> system_pane_url(const std::string&) override { return std::nullopt; }
  bool request_accessibility() override { return false; }
  void notification_request_authorization(std::function<void(bool, bool)> done) override {
    // The opposite of TestServices, which grants with (true, false).
    done(false, true);
  }
  // Drops the callback without calling it, so a caller must not wait for an answer.
  void notification_settings(std::function<void(int)>) override {}
  void notification_add(const std::string&, const std::string&, const std::string&,
                        std::function<void(bool)> done) override {
    // True reports failure here: TestServices passes false once it has recorded the banner.
    done(true);
  }
  platform::HelperStatus helper_status() override { return {.state = "not_needed"}; }
  Status install_helper() override { return no("helper"); }
  Status uninstall_helper() override { return no("helper"); }
  Status clear_lid_closed() override { return no("helper"); }
  std::optional<bool> disablesleep_active() override { return std::nullopt; }
  std::optional<std::string> lid_closed_stuck_warning() override { return std::nullopt; }
  std::string cli_shim_path() const override { return "/nonexistent/orvanta"; }
  Status run_privileged(const std::string&) override { return no("run_privileged"); }
};

}  // namespace orvanta::testing
