#pragma once
// The settings window from the agent's side. The window itself lives in the settings window module (GTK 3
// and WebKitGTK), which is opened, and GTK started, the first time the window is shown: an agent whose window
// is never opened maps neither. If the module or the display cannot be opened, the window stays unavailable
// for the agent's life and says why, once in the log and in every answer; the rest of the agent goes on.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/window_module.h"
#include "platform/shell.h"

namespace orvanta::platform::gtk {

// Where the module may be, in this order: beside the agent (the build tree), then in modules/ beside it (the
// package and cmake --install: lib/orvanta-desktop/modules). Only these, from the agent's own path: never a
// path from the environment.
std::vector<std::filesystem::path> window_module_candidates(const std::filesystem::path& executable);

// The module's table from the first candidate that exists, or why none could be used.
std::expected<const OrvantaWindowModule*, std::string> open_window_module(
    const std::vector<std::filesystem::path>& candidates);

class WindowHost {
 public:
  // on_close runs when the user closes the window; true means the agent took care of it (hid the window).
  WindowHost(std::filesystem::path executable, std::function<bool()> on_close);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  void set_page(uint16_t port, std::string token);
  void set_dark(bool dark);

  Status show();
  Status hide();
  Status unminimize();
  Status focus();

 private:
  Status load();
  void hand_page_over();

  std::filesystem::path executable_;
  std::function<bool()> on_close_;
  OrvantaWindowHost host_{};
  const OrvantaWindowModule* module_ = nullptr;
  OrvantaSettingsWindow* window_ = nullptr;
  std::optional<std::string> unavailable_;  // why the window cannot open, once that is known
  uint16_t port_ = 0;
  std::string token_;
  bool dark_ = false;
};

}  // namespace orvanta::platform::gtk
