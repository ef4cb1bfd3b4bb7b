#pragma once
// The desktop shell: the agent's user interface and nothing else — the event loop and the main thread, the
// tray shown as one model, the one settings window, exit and restart. Every method but dispatch runs on the
// main thread; other threads hand their work over through dispatch.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::platform {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba;  // width × height × 4 bytes
  bool operator==(const Image&) const = default;
};

struct MenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
  bool operator==(const MenuEntry&) const = default;
};

// Everything the tray shows, replaced whole each time.
struct TrayModel {
  Image image;
  bool image_is_template = false;
  std::string tooltip;
  std::optional<std::string> title;
  std::vector<MenuEntry> menu;
  bool operator==(const TrayModel&) const = default;
};

using Status = std::expected<void, std::string>;

// A command's answer: its JSON result, or the error text that rejects the call.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once with the answer, from any thread.
using Reply = std::function<void(CommandResult)>;
// Starts one command on the main thread; slow commands reply later from a worker, so the main thread and
// the other commands go on meanwhile.
using CommandHandler =
    std::function<void(const std::string& command, const nlohmann::json& args, Reply reply)>;
// Hands work to the main thread.
using Dispatcher = std::function<void(std::function<void()>)>;

using MenuHandler = std::function<void(const std::string& item_id)>;
// Returns true to prevent the close (the listener then hides the window itself).
using CloseListener = std::function<bool(const std::string& window_label)>;

class Shell {
 public:
  virtual ~Shell() = default;

  // One agent per user session, asked before anything else of the shell is used: true when this process is
  // that agent; false when another one already runs and has been asked to show its settings window, so that
  // this process leaves at once (exit status 0) without starting anything.
  virtual bool become_primary_instance() = 0;

  // Runs on_start on the main thread, then the event loop until exit(); returns the exit code.
  virtual int run(const std::function<void()>& on_start) = 0;
  // Queues work for the main thread; callable from any thread.
  virtual void dispatch(std::function<void()> task) = 0;
  virtual void exit(int code) = 0;
  // Starts a new process of this executable with the same arguments and environment, then exits.
  virtual void restart() = 0;
  virtual void set_accessory_activation_policy() = 0;

  // Serves the settings page and hands its commands to handler on the main thread.
  virtual Status start_command_bridge(CommandHandler handler) = 0;

  virtual void set_menu_handler(MenuHandler handler) = 0;
  virtual void set_close_listener(CloseListener listener) = 0;

  // Whether the desktop shows tray icons at all (on Linux: a StatusNotifierWatcher is there); nullopt until
  // that is known. Without one, the page says how to get the icon.
  virtual std::optional<bool> tray_host_present() const = 0;

  // Shows the tray icon with this image, tooltip, title and menu (the first call creates it).
  virtual Status show_tray(const TrayModel& model) = 0;

  // The one settings window.
  virtual bool has_window(const std::string& label) const = 0;
  virtual Status show_window(const std::string& label) = 0;
  virtual Status hide_window(const std::string& label) = 0;
  virtual Status unminimize_window(const std::string& label) = 0;
  virtual Status focus_window(const std::string& label) = 0;
};

}  // namespace orvanta::platform
