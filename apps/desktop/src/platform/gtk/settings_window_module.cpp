// The settings window module's entry point: GTK started on the agent's main thread when the window is first
// shown, and the window's functions behind the C table the agent calls.
#include <gmodule.h>
#include <gtk/gtk.h>

#include <exception>
#include <string>
#include <type_traits>

#include "platform/gtk/settings_window.h"
#include "platform/gtk/window_module.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kGlVariable = "GDK_GL";
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";

SettingsWindow* from(OrvantaSettingsWindow* window) {
  return reinterpret_cast<SettingsWindow*>(window);
}

// Nothing thrown crosses the C boundary: a failure becomes the text the agent reads.
template <class Action>
char* guarded(Action action) noexcept {
  try {
    Status done = action();
    return done ? nullptr : g_strdup(done.error().c_str());
  } catch (const std::exception& e) {
    return g_strdup(e.what());
  } catch (...) {
    return g_strdup("unknown failure");
  }
}

// GDK on X11 opens OpenGL while it picks visuals, which maps the whole GL driver (some 9 MB of private memory
// with Mesa) although the window draws nothing with it; GDK reads the switch only while it starts. The agent
// put the variable (empty) in the environment before its threads started, so these writes replace a value
// in place rather than grow the environment while other threads may read it.
char* open_display() {
  return guarded([]() -> Status {
    // The agent set the user's locale before its threads started; GTK must not change it under them.
    gtk_disable_setlocale();
    const char* gl = g_getenv(kGlVariable);
    const bool gl_chosen = gl && *gl;
    const bool gl_present = gl != nullptr;
    if (!gl_chosen) g_setenv(kGlVariable, "disable", TRUE);
    const bool opened = gtk_init_check(nullptr, nullptr);
    if (gl_present && !gl_chosen) g_setenv(kGlVariable, "", TRUE);
    if (!gl_present) g_unsetenv(kGlVariable);
    if (!opened) return std::unexpected("the display cannot be opened");
    return {};
  });
}

void set_dark(gboolean dark) {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) g_object_set(settings, kPreferDarkProperty, dark, nullptr);
}

OrvantaSettingsWindow* window_new(const OrvantaWindowHost* host) {
  try {
    return reinterpret_cast<OrvantaSettingsWindow*>(new SettingsWindow(*host));
  } catch (...) {
    return nullptr;
  }
}

void window_free(OrvantaSettingsWindow* window) {
  delete from(window);
}

void set_page(OrvantaSettingsWindow* window, uint16_t port, const char* token, const char* unavailable_html) {
  try {
    from(window)->set_page({port, token ? token : "", unavailable_html ? unavailable_html : ""});
  } catch (...) {
    from(window)->log("settings: cannot hold the page's address (non-fatal)");
  }
}

char* show(OrvantaSettingsWindow* window) {
  return guarded([window] { return from(window)->show(); });
}

char* hide(OrvantaSettingsWindow* window) {
  return guarded([window] { return from(window)->hide(); });
}

char* unminimize(OrvantaSettingsWindow* window) {
  return guarded([window] { return from(window)->unminimize(); });
}

char* focus(OrvantaSettingsWindow* window) {
  return guarded([window] { return from(window)->focus(); });
}

constexpr OrvantaWindowModule kModule = {
    .abi = ORVANTA_WINDOW_MODULE_ABI,
    .open_display = open_display,
    .set_dark = set_dark,
    .window_new = window_new,
    .window_free = window_free,
    .set_page = set_page,
    .show = show,
    .hide = hide,
    .unminimize = unminimize,
    .focus = focus,
};

}  // namespace
}  // namespace orvanta::platform::gtk

extern "C" G_MODULE_EXPORT const OrvantaWindowModule* orvanta_settings_window_module(void) {
  return &orvanta::platform::gtk::kModule;
}

static_assert(std::is_same_v<decltype(&orvanta_settings_window_module), OrvantaWindowModuleEntry>,
              "the entry point has the type the agent calls it by");
