#pragma once
// The one settings window, inside the settings window module: a GtkWindow holding a WebKitGTK view of the
// command bridge's page. Window and view are made on first show (an agent whose window is never opened
// carries no web process); closing only hides them, so the page keeps its state while it is hidden, until the
// agent releases them (after a while hidden) and the next show makes them anew.
// The view may show only the bridge's origin: other links go to the user's browser; new windows, downloads
// and the inspector are refused.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/gtk/window_module.h"
#include "platform/shell.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orvanta::platform::gtk {

struct WindowLayout {
  std::string label = "settings";
  std::string title = "Orvanta Settings";
  int width = 640, height = 720, min_width = 560, min_height = 560;
};

// Where the page comes from: the bridge's port and token, or port 0 and the notice shown instead.
struct PageSource {
  uint16_t port = 0;
  std::string token;
  std::string unavailable_html;
};

class SettingsWindow {
 public:
  explicit SettingsWindow(const OrvantaWindowHost& host) : host_(host) {}
  ~SettingsWindow();
  SettingsWindow(const SettingsWindow&) = delete;
  SettingsWindow& operator=(const SettingsWindow&) = delete;

  void set_page(PageSource page) { page_ = std::move(page); }

  Status show();
  Status hide();
  Status unminimize();
  Status focus();
  void release();

  // Called by the view's signal handlers.
  bool close_requested();
  bool allowed(const char* uri) const;
  void page_lost();
  void log(const std::string& line) const;

 private:
  static constexpr std::chrono::seconds kReloadSpacing{5};

  void create();
  void destroy();
  void load_page();
  void reload_lost_page();

  WindowLayout layout_;
  OrvantaWindowHost host_;
  std::optional<PageSource> page_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool lost_ = false;  // the web process ended; the page loads again when next shown
  std::optional<std::chrono::steady_clock::time_point> reloaded_at_;
};

}  // namespace orvanta::platform::gtk
