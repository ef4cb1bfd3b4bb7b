#pragma once
// The one settings window: a GtkWindow holding a WebKitGTK view of the command bridge's page. Window and
// view are made on first show (an agent whose window is never opened carries no web process); closing only
// hides them, so the page and its state live until the agent exits. The view may show only the bridge's
// origin: other links go to the user's browser; new windows, downloads and the inspector are refused.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orvanta::platform::gtk {

struct WindowSpec {
  std::string label = "settings";
  std::string title = "Orvanta Settings";
  int width = 640, height = 720, min_width = 560, min_height = 560;
};

// Where the page comes from: the bridge's port and token, or nothing when the bridge did not start.
struct PageSource {
  uint16_t port = 0;
  std::string token;
};

class SettingsWindow {
 public:
  // on_close runs when the user closes the window; true means it took care of the close (hid the window).
  explicit SettingsWindow(std::function<bool(const std::string& label)> on_close);
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  const std::string& label() const { return spec_.label; }
  void set_page(PageSource page) { page_ = std::move(page); }

  Status show();
  Status hide();
  Status unminimize();
  Status focus();

  // Called by the view's signal handlers.
  bool close_requested();
  bool allowed(const char* uri) const;
  void page_lost();

 private:
  static constexpr std::chrono::seconds kReloadSpacing{5};

  void create();
  void load_page();
  void reload_lost_page();

  WindowSpec spec_;
  std::function<bool(const std::string&)> on_close_;
  std::optional<PageSource> page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool lost_ = false;  // the web process ended; the page loads again when next shown
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
};

// Whether uri is on http://127.0.0.1:{port} exactly (scheme, host and port).
bool same_origin(const char* uri, uint16_t port);
// Schemes that may leave the window for the user's own programs.
bool opens_outside(const char* uri);

}  // namespace orvanta::platform::gtk
