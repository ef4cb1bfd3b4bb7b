// The edge for a Linux desktop: the desktop shell when a display and a session bus are there, else the
// headless shell, with one line saying why.
#include <gio/gio.h>

#include <pthread.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/log.h"
#include "platform/gtk/shell.h"
#include "platform/headless/shell.h"
#include "platform/make.h"
#include "sys/gobject_ptr.h"
#include "sys/process.h"

namespace orvanta::platform {
namespace {

constexpr const char* kProgramName = "orvanta-desktop";  // the window class; the .desktop file names it
constexpr const char* kApplicationName = "Orvanta";
// JavaScriptCore suspends its threads for garbage collection with SIGUSR1 unless told another signal, and
// SIGUSR1 is the agent's "Settings…". A real-time signal above those glibc keeps for itself is free.
constexpr int kGcSignalAboveRtMin = 6;
// Read by GDK when the settings window first opens; see settings_window_module.cpp.
constexpr const char* kGlVariable = "GDK_GL";
// What the login's autostart entry passes (its Exec line); every other launch comes from the user.
constexpr const char* kAutostartArgument = "--autostart";

bool has_env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// The session bus the standard way, and no other: GLib would otherwise start a bus of its own on an X
// display (autolaunch), which is not the user's session.
bool session_bus_named() {
  if (has_env("DBUS_SESSION_BUS_ADDRESS")) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  return runtime && *runtime == '/' && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec);
}

// Empty when the desktop shell can run, else why not. The display itself is opened only with the settings
// window; the tray needs the session bus alone.
std::string desktop_missing() {
  if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY"))
    return "no display (DISPLAY and WAYLAND_DISPLAY unset)";
  if (!session_bus_named()) return "no session bus (DBUS_SESSION_BUS_ADDRESS unset)";
  GError* raw = nullptr;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  GErrorPtr error(raw);
  if (!bus) return std::string("no session bus (") + error->message + ")";
  return {};
}

// What the settings window needs of the process, done now while the agent has no thread that could read the
// environment or the locale as they change; the window opens later, with those threads running.
void prepare_for_window() {
  // WebKit reads it, and its web processes inherit it.
  setenv("JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + kGcSignalAboveRtMin).c_str(), 0);
  // Present (empty, which GDK ignores) so the window's start replaces its value in place.
  setenv(kGlVariable, "", 0);
  // The user's locale, which GTK would otherwise set itself when it starts; numbers stay in the C form, as
  // the agent writes and reads them on the wire, in its files and in its logs.
  std::setlocale(LC_ALL, "");
  std::setlocale(LC_NUMERIC, "C");
  g_set_prgname(kProgramName);
  g_set_application_name(kApplicationName);
}

// The release delay of the settings window: kWindowReleaseDelay, except in the agent built for the desktop
// shell's tests, which takes it from ORVANTA_TEST_WINDOW_RELEASE_MS (the shipped agent reads no such
// variable).
std::chrono::milliseconds window_release_delay() {
#ifdef ORVANTA_SHELL_TEST_BUILD
  if (const char* ms = std::getenv("ORVANTA_TEST_WINDOW_RELEASE_MS"); ms && *ms)
    return std::chrono::milliseconds(std::strtoll(ms, nullptr, 10));
#endif
  return gtk::kWindowReleaseDelay;
}

bool started_by_autostart() {
  for (const auto& arg : self_arguments())
    if (arg == kAutostartArgument) return true;
  return false;
}

sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

}  // namespace

std::shared_ptr<Shell> make_shell(const Dirs& dirs) {
  // Blocked while the shell is chosen, so the bus thread GLib starts meanwhile leaves them to this one.
  sigset_t signals = control_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  if (std::string missing = desktop_missing(); !missing.empty()) {
    logf("shell: {}; running headless (Settings… opens the page in the browser)", missing);
    // It waits for the signals, blocked in every thread, itself.
    return std::make_shared<HeadlessShell>(
        HeadlessConfig{.runtime_dir = dirs.runtime_dir, .executable = dirs.executable});
  }
  prepare_for_window();
  // The desktop shell takes them on its main loop (g_unix_signal_add), which works on any thread.
  auto shell =
      std::make_shared<gtk::DesktopShell>(gtk::DesktopConfig{.runtime_dir = dirs.runtime_dir,
                                                             .executable = dirs.executable,
                                                             .autostarted = started_by_autostart(),
                                                             .window_release_delay = window_release_delay()});
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return shell;
}

}  // namespace orvanta::platform
