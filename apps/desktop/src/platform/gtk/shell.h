#pragma once
// The Linux desktop shell on the GLib main loop. The tray is a StatusNotifierItem the shell exports over
// D-Bus itself, with its menu over dbusmenu, mirroring the tray model; the settings window (GTK 3 and a
// WebKitGTK view of the command bridge's page) lives in a module opened when the window is first shown, so
// the agent maps neither GTK nor WebKit until then. SIGTERM/SIGINT quit and SIGUSR1 opens Settings, as in
// the headless shell.
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell.h"
#include "settings/bridge.h"

namespace orvanta::platform::gtk {

struct DesktopConfig {
  std::filesystem::path runtime_dir;  // the tray's icon files go here
  std::filesystem::path executable;   // this program, for restart
};

class Tray;
class WindowHost;
class AppearanceWatch;

class DesktopShell final : public Shell {
 public:
  // The constructing thread, which must own the default GLib main context, is the main thread.
  explicit DesktopShell(DesktopConfig config);
  ~DesktopShell() override;

  int run(const std::function<void()>& on_start) override;
  void dispatch(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  // A StatusNotifierItem has no Dock icon to hide; the settings window is a normal window while it is open.
  // Every launch is the primary one until the session lock exists.
  bool become_primary_instance() override { return true; }
  void set_accessory_activation_policy() override { require_main_thread("set_accessory_activation_policy"); }

  Status start_command_bridge(CommandHandler handler) override;
  void set_menu_handler(MenuHandler handler) override;
  void set_close_listener(CloseListener listener) override;
  Status show_tray(const TrayModel& model) override;

  bool has_window(const std::string& label) const override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;

  // What a click on a tray item or a control signal does (main thread).
  void click_menu_item(const std::string& id);
  // Runs the tasks dispatch queued (the main loop's idle callback).
  void run_queued_tasks();

 private:
  void require_main_thread(const char* method) const;
  bool close_requested(const std::string& label);
  void appearance_changed();

  DesktopConfig config_;
  std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<CommandBridge> bridge_;
  std::unique_ptr<AppearanceWatch> appearance_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<WindowHost> window_;
  MenuHandler menu_handler_;
  CloseListener close_listener_;
};

}  // namespace orvanta::platform::gtk
