#pragma once
// The settings window from the agent's side. The window itself lives in the settings window module (GTK 3
// and WebKitGTK), which is opened, and GTK started, the first time the window is shown: an agent whose window
// is never opened maps neither. If the module or the display cannot be opened, the window stays unavailable
// for the agent's life and says why, once in the log and in every answer; the rest of the agent goes on.
#include <chrono>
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

// A hidden window lets go of its page after this long: WebKit's processes cost some 75 MB of private memory
// and a share of the processor while they live, and a window reopened after it loads its page anew in well
// under a second. Hidden for less, the page keeps its state.
inline constexpr std::chrono::milliseconds kWindowReleaseDelay{60'000};

class WindowHost {
 public:
  // on_close runs when the user closes the window; true means the agent took care of it (hid the window).
  WindowHost(std::filesystem::path executable, std::function<bool()> on_close,
             std::chrono::milliseconds release_delay = kWindowReleaseDelay);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // The bridge's port and where its one-time page tokens come from: a page trades its token once, so every
  // new view (the first, and the one made after a release) is given a fresh one.
  void set_page(uint16_t port, std::function<std::string()> token_source);
  void set_dark(bool dark);

  Status show();
  Status hide();
  Status unminimize();
  Status focus();

  // The release timer's end (main loop).
  void release_now();

 private:
  Status load();
  void hand_page_over();

  std::filesystem::path executable_;
  std::function<bool()> on_close_;
  std::chrono::milliseconds release_delay_;
  unsigned release_source_ = 0;
  OrvantaWindowHost host_{};
  const OrvantaWindowModule* module_ = nullptr;
  OrvantaSettingsWindow* window_ = nullptr;
  std::optional<std::string> unavailable_;  // why the window cannot open, once that is known
  uint16_t port_ = 0;
  std::function<std::string()> token_source_;
  bool released_ = false;  // the view went with its page; the next show loads a new one
  bool dark_ = false;
};

}  // namespace orvanta::platform::gtk
