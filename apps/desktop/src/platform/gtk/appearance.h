#pragma once
// The system's light or dark preference for what the shell draws itself: the freedesktop Settings portal's
// org.freedesktop.appearance color-scheme (and its change signal) when a portal answers, else the GTK theme
// preference. The portal's answer becomes GTK's prefer-dark setting, which WebKitGTK maps to the page's
// prefers-color-scheme, so the settings page follows the system as it does in a browser.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace orvanta::platform::gtk {

// org.freedesktop.appearance color-scheme values.
enum class ColorScheme : uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

class AppearanceWatch {
 public:
  // on_change runs on the main thread after GTK's preference changed.
  explicit AppearanceWatch(std::function<void()> on_change);
  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  // Whether the shell should draw for a dark panel and page now.
  bool dark() const;
  // Takes a color-scheme value from the portal (a read or a change).
  void apply(ColorScheme scheme);

 private:
  std::function<void()> on_change_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  unsigned subscription_ = 0;
  bool gtk_default_dark_ = false;  // the GTK preference before the portal spoke
};

// The color-scheme inside a portal value, however many variant boxes it comes in (Read wraps it twice).
std::optional<ColorScheme> color_scheme_from(GVariant* value);

}  // namespace orvanta::platform::gtk
