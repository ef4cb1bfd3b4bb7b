#pragma once
// The shell for a session without a desktop: an in-memory tray, a settings "window" that is the settings
// page opened in the browser, a main-thread task queue, and signals in place of the menu bar (SIGTERM/SIGINT
// quit, SIGUSR1 opens Settings). A method other than dispatch called off the main thread aborts, so every
// test that runs on this shell also checks that rule.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/headless/instance.h"
#include "platform/shell.h"
#include "settings/bridge.h"

namespace orvanta::platform {

struct HeadlessConfig {
  std::filesystem::path runtime_dir;  // the launch page goes here
  std::filesystem::path executable;   // this program, for restart
  std::string opener = "xdg-open";    // opens the launch page; empty opens nothing
  bool handle_signals = true;
};

struct WindowModel {
  std::string label = "settings";
  std::string title = "Orvanta Settings";
  uint32_t width = 640, height = 720, min_width = 560, min_height = 560;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
};

// What the in-memory tray shows; `exists` once it was first shown.
struct TrayState {
  bool exists = false;
  TrayModel model;
  uint64_t shows = 0;  // show_tray calls so far
};

class HeadlessShell final : public Shell {
 public:
  // The constructing thread is the main thread until run() makes its own thread the main thread.
  explicit HeadlessShell(HeadlessConfig config);

  int run(const std::function<void()>& on_start) override;
  void dispatch(std::function<void()> task) override;
  void exit(int code) override;
  void restart() override;
  // The session lock in the runtime directory; a later launch signals its holder (SIGUSR1) and leaves.
  bool become_primary_instance() override;
  void set_accessory_activation_policy() override { require_main_thread("set_accessory_activation_policy"); }

  Status start_command_bridge(CommandHandler handler) override;
  // Nothing shows an in-memory tray (the desktop shell answers for its panel).
  std::optional<bool> tray_host_present() const override { return false; }
  // The running bridge, if any (tests talk to it directly).
  const CommandBridge* bridge() const { return bridge_.get(); }

  void set_menu_handler(MenuHandler handler) override;
  void set_close_listener(CloseListener listener) override;

  Status show_tray(const TrayModel& model) override;

  bool has_window(const std::string& label) const override;
  Status show_window(const std::string& label) override;
  Status hide_window(const std::string& label) override;
  Status unminimize_window(const std::string& label) override;
  Status focus_window(const std::string& label) override;

  // The page that "showing the window" opens; written with mode 0600 because it will carry the bridge token.
  std::filesystem::path launch_page_path() const;
  Status write_launch_page(const std::string& html);

  // What a user would do: click a menu item, close the window. Both go through the main thread.
  void click_menu_item(const std::string& id);
  void request_window_close(const std::string& label);

  // Snapshots for tests and diagnostics; callable from any thread.
  TrayState tray() const;
  WindowModel window() const;
  std::optional<int> exit_code() const;
  int restarts() const;

  // Runs queued main-thread tasks without an event loop (tests); returns how many ran.
  size_t run_pending_tasks();

 private:
  void require_main_thread(const char* method) const;
  void open_launch_page();
  void start_signal_thread();

  HeadlessConfig config_;
  SessionLock session_lock_;
  std::atomic<std::thread::id> main_thread_;
  mutable std::mutex tray_mutex_;
  TrayState tray_;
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
