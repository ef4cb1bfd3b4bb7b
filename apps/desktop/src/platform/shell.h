#pragma once
// The desktop shell: everything that differs between the macOS application and the Linux headless agent.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/bridge.h"

namespace orvanta::platform {

enum class Appearance { Light, Dark };

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4 bytes
};

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

struct TrayConfig {
  std::string id;
  Image image;
  bool image_is_template = false;
  std::string tooltip;
  std::vector<MenuEntry> menu;
  bool menu_on_left_click = true;
};

using Status = std::expected<void, std::string>;
using MenuHandler = std::function<void(const std::string& item_id)>;
// Returns true to prevent the close (the listener then hides the window itself).
using CloseListener = std::function<bool(const std::string& window_label)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // Runs on_start on the main thread, then the event loop until exit(); returns the exit code.
  virtual int run(const std::function<void()>& on_start) = 0;
  // Queues work for the main thread.
  virtual void dispatch(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;
  // Starts a new process of this executable with the same arguments and environment, then exits.
  virtual void restart() = 0;
  virtual void set_accessory_activation_policy() = 0;

  // Serves the settings page and carries its commands to handler on the main thread.
  virtual Status start_command_bridge(CommandHandler handler) = 0;

  virtual void set_menu_handler(MenuHandler handler) = 0;
  virtual void set_close_listener(CloseListener listener) = 0;

  // Tray icon and its menu.
  virtual Status create_tray(TrayConfig config) = 0;
  virtual bool has_tray(const std::string& id) const = 0;
  virtual Status set_tray_image(const std::string& id, const Image& image, bool is_template) = 0;
  virtual Status set_tray_tooltip(const std::string& id, const std::string& tooltip) = 0;
  virtual Status set_tray_title(const std::string& id, const std::optional<std::string>& title) = 0;
  virtual Status set_menu_text(const std::string& item_id, const std::string& text) = 0;
  virtual Status set_menu_enabled(const std::string& item_id, bool enabled) = 0;

  // The one settings window.
  virtual bool has_window(const std::string& label) const = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;

  virtual std::expected<std::filesystem::path, std::string> app_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;

  // Launch at login (per-user).
  virtual Status autostart_enable() = 0;
  virtual Status autostart_disable() = 0;
  virtual std::expected<bool, std::string> autostart_is_enabled() const = 0;

  virtual Appearance appearance() const = 0;

  // System notifications, shaped like a notification center: completions may run on any thread.
  // status: 0 not determined, 1 denied, 2 authorized, 3 provisional, 4 ephemeral.
  virtual void notification_request_authorization(std::function<void(bool granted, bool error)> done) = 0;
  virtual void notification_settings(std::function<void(int status)> done) = 0;
  virtual void notification_add(const std::string& id, const std::string& title, const std::string& body,
                                std::function<void(bool error)> done) = 0;
};

}  // namespace orvanta::platform
