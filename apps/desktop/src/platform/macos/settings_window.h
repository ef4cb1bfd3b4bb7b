#pragma once
// The one settings window: an NSWindow holding a WKWebView of the command bridge's page. WebKit is loaded,
// and window and view made, when the window is first shown, so an agent whose window is never opened carries
// neither WebKit nor its web processes. Closing only hides the window, so the page keeps its state until the
// agent exits. The view keeps nothing on disk (a non-persistent data store) and may show only the bridge's
// origin: a link the user follows elsewhere opens in their browser (NSWorkspace), anything else is refused.
// No URL is ever logged: the first one carries the bridge token.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/macos/objc.h"
#include "platform/shell.h"

namespace orvanta::platform::macos {

struct WindowLayout {
  std::string title = "Orvanta Settings";
  double width = 640, height = 720, min_width = 560, min_height = 560;
};

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

class SettingsWindow {
 public:
  // delegate is the window's and the view's delegate; load_webkit makes WebKit's classes known (true when
  // they are).
  SettingsWindow(const objc::Runtime& rt, objc::Id delegate, std::function<bool()> load_webkit,
                 SteadyNow now);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  // The bridge's port and token; port 0 when no bridge runs (the window then shows a notice).
  void set_page(uint16_t port, std::string token);

  Status show();
  Status hide();
  Status unminimize();
  Status focus();
  bool visible() const;

  // The delegate's calls.
  void decide_action(objc::Id action, objc::Block decision_handler);
  void decide_response(objc::Id response, objc::Block decision_handler);
  void page_lost();

 private:
  static constexpr std::chrono::seconds kReloadSpacing{5};

  Status create();
  void load_page();

  const objc::Runtime& rt_;
  objc::Id delegate_;
  std::function<bool()> load_webkit_;
  SteadyNow now_;
  WindowLayout layout_;
  uint16_t port_ = 0;
  std::string token_;
  objc::Ref window_;
  objc::Ref view_;
  bool lost_ = false;  // the web process ended; the page loads again when next shown
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
};

// The page shown when no bridge runs.
inline constexpr const char* kPageUnavailableHtml =
    "<!doctype html><meta charset=\"utf-8\"><title>Orvanta Settings</title>"
    "<p>The Orvanta settings page is not available: the settings bridge did not start.</p>";

}  // namespace orvanta::platform::macos
