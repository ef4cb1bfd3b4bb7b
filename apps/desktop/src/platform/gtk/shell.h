#pragma once
// The Linux desktop shell: GTK 3 on the GLib main loop. The tray is a StatusNotifierItem (libayatana-
// appindicator3) whose dbusmenu mirrors the tray model; the settings window is one GtkWindow holding a
// WebKitGTK view of the command bridge's page; SIGTERM/SIGINT quit and SIGUSR1 opens Settings, as in the
// headless shell.
#include <atomic>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/shell.h"

namespace orvanta::platform::gtk {

struct GtkConfig {
  std::filesystem::path runtime_dir;  // the tray's icon files go here
  std::filesystem::path executable;   // this program, for restart
};

class Tray;
class SettingsWindow;
class AppearanceWatch;

class GtkShell final : public Shell {
 public:
  // gtk_init_check must have succeeded on this thread, which is the main thread from then on.
  explicit GtkShell(GtkConfig config);
  ~GtkShell() override;

  int run(const std::function<void()>& on_start) override;
  void dispatch(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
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

  // What a click on a tray item or a control signal does (main thread).
  void click_menu_item(const std::string& id);
  // Runs the tasks dispatch queued (the main loop's idle callback).
  void run_queued_tasks();

 private:
  void require_main_thread(const char* method) const;
  bool close_requested(const std::string& label);

  GtkConfig config_;
  std::thread::id main_thread_;
  std::mutex queue_mutex_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_code_;
  struct Loop;
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<CommandBridge> bridge_;
  std::unique_ptr<AppearanceWatch> appearance_;
  std::unique_ptr<Tray> tray_;
  std::unique_ptr<SettingsWindow> window_;
  MenuHandler menu_handler_;
  CloseListener close_listener_;
};

}  // namespace orvanta::platform::gtk
