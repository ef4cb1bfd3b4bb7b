#pragma once
// The system's light or dark preference, for the tray glyph the shell draws and for the settings window: the
// freedesktop Settings portal's org.freedesktop.appearance color-scheme (and its change signal) when a portal
// answers, else what GTK itself would read — without GTK loaded. The settings window takes the answer as
// GTK's prefer-dark setting, which WebKitGTK maps to the page's prefers-color-scheme, so the page follows the
// system as it does in a browser.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::platform::gtk {

// org.freedesktop.appearance color-scheme values.
enum class ColorScheme : uint32_t { NoPreference = 0, PreferDark = 1, PreferLight = 2 };

// What GTK 3 would go by without a portal, each source absent (nullopt, empty) when it is not there.
struct ThemeSources {
  std::optional<std::string> gtk_theme_env;  // GTK_THEME, which overrides everything ("Adwaita:dark")
  // The GNOME interface settings (org.gnome.desktop.interface), only as the user set them.
  std::optional<std::string> color_scheme;  // "default", "prefer-dark" or "prefer-light"
  std::optional<std::string> gnome_theme;   // gtk-theme
  // gtk-3.0/settings.ini texts in the order GTK reads them: system-wide first, the user's last (it wins).
  std::vector<std::string> settings_ini;
};

// Whether those sources choose a dark theme.
bool prefers_dark(const ThemeSources& sources);
// Reads them in this session: the GNOME settings only when their schema is installed.
ThemeSources read_theme_sources();

// The user's GTK 3 settings.ini, which the watch follows as it changes.
std::string user_settings_ini();

class AppearanceWatch {
 public:
  // on_change runs on the main thread after dark() changed. fallback answers what GTK would go by without
  // a portal; it is asked again whenever the user's settings.ini changes.
  AppearanceWatch(std::function<bool()> fallback, std::function<void()> on_change);
  ~AppearanceWatch();
  AppearanceWatch(const AppearanceWatch&) = delete;
  AppearanceWatch& operator=(const AppearanceWatch&) = delete;

  // Whether the shell should draw for a dark panel and page now.
  bool dark() const { return dark_; }
  // Takes a color-scheme value from the portal (a read or a change).
  void apply(ColorScheme scheme);
  // The user's settings.ini changed (or appeared, or went).
  void settings_ini_changed();

 private:
  void decide();

  std::function<bool()> fallback_;
  std::function<void()> on_change_;
  GDBusConnection* bus_ = nullptr;
  GCancellable* cancel_ = nullptr;
  GFileMonitor* ini_monitor_ = nullptr;
  unsigned subscription_ = 0;
  std::optional<ColorScheme> portal_;  // the portal's word, once it spoke
  bool fallback_dark_ = false;  // what GTK would go by; stands while the portal has no preference or none
  bool dark_ = false;
};

// The color-scheme inside a portal value, however many variant boxes it comes in (Read wraps it twice).
std::optional<ColorScheme> color_scheme_from(GVariant* value);

}  // namespace orvanta::platform::gtk
