#pragma once
// The Linux machine services, through the session's own services: systemd-logind (keep-awake inhibitors,
// lock, suspend, the lid), the freedesktop screen saver, MPRIS media players, the sound server through
// libpulse, hostnamed and os-release, the notification service and the Settings portal, all over D-Bus with
// GDBus; an XDG autostart entry and xdg-open. Nothing here needs root: lid-closed mode is an inhibitor that
// logind grants to an active local session.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/linux/appearance.h"
#include "platform/linux/bus.h"
#include "platform/linux/facts.h"
#include "platform/linux/hold.h"
#include "platform/linux/loop.h"
#include "platform/linux/mpris.h"
#include "platform/linux/opener.h"
#include "platform/linux/presence.h"
#include "platform/linux/privileged.h"
#include "platform/services.h"

namespace orvanta::platform::linux {

// How long a lock waits for a screen locker to confirm it: a locked session (logind's LockedHint) or an
// active screen saver. Lock screens come up within a second or two; after this the lock has failed.
inline constexpr std::chrono::milliseconds kLockWait{5000};
// How often the two are asked meanwhile.
inline constexpr std::chrono::milliseconds kLockPoll{50};

// The failure of a lock no screen locker confirmed within wait: "lock: no screen locker confirmed the lock
// within 5 s" (a wait that is not whole seconds in milliseconds).
std::string lock_unconfirmed(std::chrono::milliseconds wait);

inline constexpr const char* kHelperNotNeeded = "not_needed";

struct Config {
  std::filesystem::path autostart_dir;   // $XDG_CONFIG_HOME/autostart
  std::filesystem::path config_home;     // $XDG_CONFIG_HOME, where GTK keeps its settings
  std::filesystem::path executable;      // what the autostart entry starts
  std::filesystem::path volume_program;  // orvanta-volume
  std::string opener = opener::kOpener;
  std::string pkexec = privileged::kPkexec;
  std::vector<std::filesystem::path> os_release = facts::kOsReleasePaths;
  std::string cli_shim = "/usr/local/bin/orvanta";
  // The package's own command on PATH (a link into the agent's directory).
  std::string packaged_cli = "/usr/bin/orvanta";
  std::chrono::milliseconds lock_wait = kLockWait;
};

// From XDG_CONFIG_HOME and HOME.
Config config_from_environment(const std::filesystem::path& executable, const std::filesystem::path& home);

class Services final : public MachineServices {
 public:
  explicit Services(Config config);
  ~Services() override;

  std::string platform_name() const override { return "linux"; }
  std::string device_name() override;
  std::optional<std::string> os_version() override;
  Capabilities capabilities() override;
  void watch_capabilities(std::function<void()> changed) override;
  // Linux has no accessibility grant for an agent to hold.
  std::optional<bool> accessibility_trusted() override { return std::nullopt; }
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
  // Every desktop has its own settings application; none has addresses for its panes that others share.
  std::optional<std::string> system_pane_url(const std::string&) override { return std::nullopt; }
  bool request_accessibility() override { return false; }

  void notification_request_authorization(std::function<void(bool granted, bool error)> done) override;
  void notification_settings(std::function<void(NotificationStatus status)> done) override;
  void notification_add(const std::string& id, const std::string& title, const std::string& body,
                        std::function<void(bool error)> done) override;

  // Lid-closed mode is ready when logind answers, as the last capabilities() found it: the page never says
  // "Ready" beside a keep-awake that logind's absence makes "Unavailable".
  HelperStatus helper_status() override;
  Status install_helper() override;
  Status uninstall_helper() override;
  // An inhibitor ends with the agent, so no setting can be left on: there is nothing to clear.
  Status clear_lid_closed() override { return {}; }
  std::optional<bool> disablesleep_active() override { return false; }
  std::optional<std::string> lid_closed_stuck_warning() override { return std::nullopt; }

  std::string cli_shim_path() const override { return config_.cli_shim; }
  std::optional<std::string> packaged_cli_path() const override { return config_.packaged_cli; }
  Status run_privileged(const std::string& script) override;

 private:
  void follow(bus::Kind kind, const bus::Connection& c);
  bool confirmed_locked(GDBusConnection* system, const std::string& session,
                        std::chrono::steady_clock::time_point deadline);

  Config config_;
  std::shared_ptr<bus::Buses> buses_ = std::make_shared<bus::Buses>();
  std::shared_ptr<LidPolicy> lid_ = std::make_shared<LidPolicy>(buses_);
  mpris::Activity media_activity_;
  appearance::Watch appearance_;
  presence::Watch presence_;
  // Whether logind answered the last capabilities probe; unknown before the first.
  std::mutex logind_mutex_;
  std::optional<bool> logind_answered_;
  std::mutex subscriptions_mutex_;
  std::vector<bus::Subscription> subscriptions_;
  // Last, so it stops first: no signal is delivered to members already gone.
  Loop loop_;
};

}  // namespace orvanta::platform::linux
