#pragma once
// The macOS shell: NSApplication as an accessory (no Dock icon, no menu bar of its own), its run loop on the
// main thread, work handed to it through libdispatch's main queue, the tray as an NSStatusItem, and one
// settings window with a WKWebView of the command bridge's page. All of it through the Objective-C runtime's
// C functions (objc.h, every message in messages.h). SIGTERM and SIGINT run Quit and SIGUSR1 opens Settings,
// through dispatch sources on the main queue. One agent per user: a later launch hands over (instance.h).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "platform/macos/dispatch.h"
#include "platform/macos/instance.h"
#include "platform/macos/objc.h"
#include "platform/macos/paths.h"
#include "platform/macos/settings_window.h"
#include "platform/macos/status_item.h"
#include "platform/shell.h"
#include "settings/bridge.h"

namespace orvanta::platform::macos {

struct ShellConfig {
  Paths paths;
  std::filesystem::path runtime_dir;  // the instance lock and socket
  std::filesystem::path executable;   // this program, for restart
  bool handle_signals = true;
  SteadyNow now = [] { return std::chrono::steady_clock::now(); };
  // How the process ends when the system ends the app (logout): as the agent's own run() would end it.
  std::function<void(int code)> end_process;
};

class MacShell final : public Shell {
 public:
  // Loads the runtime, libdispatch and AppKit; an error says which is missing.
  static std::expected<std::shared_ptr<MacShell>, std::string> create(ShellConfig config);
  ~MacShell() override;

  bool become_primary_instance() override;
  // The menu bar always hosts status items.
  std::optional<bool> tray_host_present() const override { return true; }
  int run(const std::function<void()>& on_start) override;
  void dispatch(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  void set_accessory_activation_policy() override;

  Status start_command_bridge(CommandHandler handler) override;
  void set_menu_handler(MenuHandler handler) override;
  void set_close_listener(CloseListener listener) override;
  Status show_tray(const TrayModel& model) override;

  bool has_window(const std::string& label) const override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;

  // What the runtime calls on the shell's delegate object (main thread).
  void menu_item_clicked(objc::Id sender);
  void reopen();
  void did_finish_launching();
  unsigned long should_terminate();
  void appearance_changed();
  bool window_should_close();
  SettingsWindow& window() { return *window_; }

  // A click on a tray item, or what a signal stands for: the menu handler on the main thread, queued.
  void click_menu_item(const std::string& id);

 private:
  struct Loaded;
  explicit MacShell(ShellConfig config, std::unique_ptr<Loaded> loaded);
  void require_main_thread(const char* method) const;
  objc::Id app();
  void install_main_menu();
  void listen_for_signals();

  ShellConfig config_;
  std::unique_ptr<Loaded> loaded_;
  std::thread::id main_thread_;
  objc::Id app_ = nullptr;
  objc::Ref delegate_;
  std::unique_ptr<StatusItem> tray_;
  std::unique_ptr<SettingsWindow> window_;
  std::unique_ptr<PrimaryInstance> instance_;
  std::unique_ptr<CommandBridge> bridge_;
  MenuHandler menu_handler_;
  CloseListener close_listener_;
  std::optional<int> exit_code_;
  bool running_ = false;
  bool terminating_ = false;
  bool observing_appearance_ = false;
};

}  // namespace orvanta::platform::macos
