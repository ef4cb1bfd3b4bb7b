#pragma once
// The Linux desktop shell on the GLib main loop. The tray is a StatusNotifierItem the shell exports over
// D-Bus itself, with its menu over dbusmenu, mirroring the tray model; the settings window (GTK 3 and a
// WebKitGTK view of the command bridge's page) lives in a module opened when the window is first shown, so
// the agent maps neither GTK nor WebKit until then. SIGTERM/SIGINT quit and SIGUSR1 opens Settings, as in
// the headless shell.
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/gtk/session_name.h"
#include "platform/gtk/window_host.h"
#include "platform/headless/instance.h"
#include "platform/shell.h"
#include "settings/bridge.h"

namespace orvanta::platform::gtk {

struct DesktopConfig {
  std::filesystem::path runtime_dir;  // the tray's icon files and the session lock go here
  std::filesystem::path executable;   // this program, for restart
  // Started by the login's autostart entry rather than by the user: a panel may still be starting, so no
  // StatusNotifierWatcher yet is no reason to open the window.
  bool autostarted = false;
  // How long the hidden settings window keeps its page (the test build's agent takes a shorter one).
  std::chrono::milliseconds window_release_delay = kWindowReleaseDelay;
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
  // The session lock in the runtime directory and the name com.orvanta.desktop on the session bus; a later
  // launch calls the owner's Activate (or signals the lock's holder) and leaves.
  bool become_primary_instance() override;
  // A StatusNotifierItem has no Dock icon to hide; the settings window is a normal window while it is open.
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

  // Whether a StatusNotifierWatcher shows the tray icon: unknown (nullopt) until the bus first answers.
  std::optional<bool> tray_host_present() const override { return tray_host_; }

  // What a click on a tray item or a control signal does (main thread).
  void click_menu_item(const std::string& id);
  // Runs the tasks dispatch queued (the main loop's idle callback).
  void run_queued_tasks();

 private:
  void require_main_thread(const char* method) const;
  bool close_requested(const std::string& label);
  void appearance_changed();
  void tray_host_changed(bool present);

  DesktopConfig config_;
  SessionLock session_lock_;
  std::unique_ptr<SessionName> session_name_;
  std::optional<bool> tray_host_;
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
