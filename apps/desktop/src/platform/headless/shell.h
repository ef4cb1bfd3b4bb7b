#pragma once
// The Linux shell: an in-memory tray, a settings "window" that is the settings page opened in the browser,
// a main-thread task queue, and signals in place of the menu bar (SIGTERM/SIGINT quit, SIGUSR1 opens
// Settings).
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/shell.h"

namespace orvanta::platform {

struct HeadlessConfig {
  std::filesystem::path data_dir;       // $XDG_DATA_HOME/com.orvanta.desktop
  std::filesystem::path runtime_dir;    // $XDG_RUNTIME_DIR/com.orvanta.desktop, else data_dir
  std::filesystem::path autostart_dir;  // $XDG_CONFIG_HOME/autostart
  std::filesystem::path resource_dir;   // beside the executable
  std::filesystem::path executable;     // this program, for restart and launch at login
  std::string opener = "xdg-open";      // opens the launch page; empty opens nothing
  bool handle_signals = true;
  // The freedesktop notification service is reached through this library, loaded at run time.
  std::string dbus_library = "libdbus-1.so.3";
};

// Directories from the XDG variables and HOME; errors when neither names a home.
std::expected<HeadlessConfig, std::string> headless_config_from_environment();

struct WindowModel {
  std::string label = "settings";
  std::string title = "Orvanta Settings";
  uint32_t width = 640, height = 720, min_width = 560, min_height = 560;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

struct TrayModel {
  bool exists = false;
  TrayConfig config;
  std::optional<std::string> title;
};

class HeadlessShell final : public Shell {
 public:
  explicit HeadlessShell(HeadlessConfig config);

  int run(const std::function<void()>& on_start) override;
  void dispatch(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  void set_accessory_activation_policy() override {}

  Status start_command_bridge(CommandHandler handler) override;
  // The running bridge, if any (tests talk to it directly).
  const CommandBridge* bridge() const { return bridge_.get(); }

  void set_menu_handler(MenuHandler handler) override;
  void set_close_listener(CloseListener listener) override;

  Status create_tray(TrayConfig config) override;
  bool has_tray(const std::string& id) const override;
  Status set_tray_image(const std::string& id, const Image& image, bool is_template) override;
  Status set_tray_tooltip(const std::string& id, const std::string& tooltip) override;
  Status set_tray_title(const std::string& id, const std::optional<std::string>& title) override;
  Status set_menu_text(const std::string& item_id, const std::string& text) override;
  Status set_menu_enabled(const std::string& item_id, bool enabled) override;

  bool has_window(const std::string& label) const override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;

  std::expected<std::filesystem::path, std::string> app_data_dir() const override;
  std::expected<std::filesystem::path, std::string> resource_dir() const override;

  Status autostart_enable() override;
  Status autostart_disable() override;
  std::expected<bool, std::string> autostart_is_enabled() const override;

  Appearance appearance() const override { return Appearance::Light; }

  void notification_request_authorization(std::function<void(bool granted, bool error)> done) override;
  void notification_settings(std::function<void(int status)> done) override;
  void notification_add(const std::string& id, const std::string& title, const std::string& body,
                        std::function<void(bool error)> done) override;

  // The page that "showing the window" opens; written with mode 0600 because it will carry the bridge token.
  std::filesystem::path launch_page_path() const;
  Status write_launch_page(const std::string& html);

  // What a user would do to the model: click a menu item, close the window. Both go through the main thread.
  void click_menu_item(const std::string& id);
  void request_window_close(const std::string& label);

  // Snapshots for tests and diagnostics.
  TrayModel tray() const;
  WindowModel window() const;
  std::optional<int> exit_code() const;
  int restarts() const;

  // Runs queued main-thread tasks without an event loop (tests); returns how many ran.
  size_t run_pending_tasks();

 private:
  MenuEntry* find_item(const std::string& item_id);
  void open_launch_page();
  void start_signal_thread();

  HeadlessConfig config_;
  mutable std::mutex tray_mutex_;
  TrayModel tray_;
  mutable std::mutex window_mutex_;
  WindowModel window_;
  mutable std::mutex loop_mutex_;
  std::condition_variable loop_cv_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  int restarts_ = 0;
  std::unique_ptr<CommandBridge> bridge_;
  MenuHandler menu_handler_;
  CloseListener close_listener_;
};

// Launch page that sends the browser to the settings bridge.
std::string launch_page_redirect_html(uint16_t port, const std::string& token);
// Launch page shown while no settings bridge is running.
std::string launch_page_unavailable_html();

}  // namespace orvanta::platform
