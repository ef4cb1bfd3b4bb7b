// The settings window module's entry point: GTK started on the agent's main thread when the window is first
// shown, and the window's functions behind the C table the agent calls.
#include <fcntl.h>
#include <gmodule.h>
#include <gtk/gtk.h>
#include <jsc/jsc.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/gtk/settings_window.h"
#include "platform/gtk/window_module.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kGlVariable = "GDK_GL";
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";
// Names of the same length, so the environment's entry is renamed in place (see start_javascript_core).
constexpr std::string_view kGcSignalVariable = "JSC_SIGNAL_FOR_GC";
constexpr std::string_view kGcSignalRenamed = "ORVANTA_GC_SIGNAL";
static_assert(kGcSignalVariable.size() == kGcSignalRenamed.size());
constexpr std::string_view kGcSignalComplaint = "ERROR: invalid option: JSC_SIGNAL_FOR_GC=";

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

// What fn writes to standard error meanwhile, lines that start with `dropped` left out; other threads' lines
// of that moment are written after it.
template <class Fn>
void without_lines(std::string_view dropped, Fn fn) {
  int pipe_fds[2];
  int saved = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    if (saved >= 0) ::close(saved);
    fn();
    return;
  }
  ::dup2(pipe_fds[1], STDERR_FILENO);
  ::close(pipe_fds[1]);
  fn();
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, size_t(n));
  ::close(pipe_fds[0]);
  std::string kept;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + start, end - start);
    if (!line.starts_with(dropped)) kept += line;
    start = end;
  }
  if (!kept.empty()) ::dprintf(STDERR_FILENO, "%.*s", static_cast<int>(kept.size()), kept.data());
}

// JavaScriptCore takes its thread-suspend signal from JSC_SIGNAL_FOR_GC when it first starts in a process:
// the agent set it off SIGUSR1 ("Settings…") before its threads started. JSC's option parser reads every JSC_
// variable as an option of its own and calls that one invalid, in every process that inherits it. So JSC
// starts here, in the agent, with that one line kept out of the log; then the variable is renamed in place
// (the environment does not grow or shrink while other threads may read it), so that WebKit's network and web
// processes, which keep SIGUSR1 for themselves, never see it.
void start_javascript_core() {
  without_lines(kGcSignalComplaint, [] {
    gboolean jit = FALSE;
    jsc_options_get_boolean(JSC_OPTIONS_USE_JIT, &jit);
  });
  for (char** entry = environ; *entry; ++entry) {
    std::string_view text(*entry);
    if (text.starts_with(kGcSignalVariable) && text.size() > kGcSignalVariable.size() &&
        text[kGcSignalVariable.size()] == '=')
      std::memcpy(*entry, kGcSignalRenamed.data(), kGcSignalRenamed.size());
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
    start_javascript_core();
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

void release(OrvantaSettingsWindow* window) {
  from(window)->release();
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
    .release = release,
};

}  // namespace
}  // namespace orvanta::platform::gtk

extern "C" G_MODULE_EXPORT const OrvantaWindowModule* orvanta_settings_window_module(void) {
  return &orvanta::platform::gtk::kModule;
}

static_assert(std::is_same_v<decltype(&orvanta_settings_window_module), OrvantaWindowModuleEntry>,
              "the entry point has the type the agent calls it by");
