// The edge for a Linux desktop: the GTK shell when a display and a session bus are there, else the headless
// shell, with one line saying why.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "log.h"
#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/shell.h"
#include "platform/headless/shell.h"
#include "platform/make.h"

namespace orvanta::platform {
namespace {

constexpr const char* kProgramName = "orvanta-desktop";  // the window class; the .desktop file names it
constexpr const char* kApplicationName = "Orvanta";
// JavaScriptCore suspends its threads for garbage collection with SIGUSR1 unless told another signal, and
// SIGUSR1 is the agent's "Settings…". A real-time signal above those glibc keeps for itself is free.
constexpr int kGcSignalAboveRtMin = 6;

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

// Empty when the GTK shell can run, else why not.
std::string desktop_missing() {
  if (!has_env("DISPLAY") && !has_env("WAYLAND_DISPLAY"))
    return "no display (DISPLAY and WAYLAND_DISPLAY unset)";
  if (!session_bus_named()) return "no session bus (DBUS_SESSION_BUS_ADDRESS unset)";
  GError* raw = nullptr;
  gtk::GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  gtk::GErrorPtr error(raw);
  if (!bus) return std::string("no session bus (") + error->message + ")";
  // Before anything of WebKit runs; the web process inherits it too.
  setenv("JSC_SIGNAL_FOR_GC", std::to_string(SIGRTMIN + kGcSignalAboveRtMin).c_str(), 0);
  g_set_prgname(kProgramName);
  g_set_application_name(kApplicationName);
  // GDK on X11 opens OpenGL while it picks visuals, which maps the whole GL driver (some 9 MB of private
  // memory with Mesa) although the tray and window draw nothing with it. GDK reads the switch only here.
  const bool gl_chosen = has_env("GDK_GL");
  if (!gl_chosen) setenv("GDK_GL", "disable", 1);
  const bool opened = gtk_init_check(nullptr, nullptr);
  if (!gl_chosen) unsetenv("GDK_GL");
  if (!opened) return "the display cannot be opened";
  return {};
}

// Blocked while the shell is chosen, so the threads GLib starts meanwhile leave them to the main thread.
sigset_t control_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&set, sig);
  return set;
}

// The write end of the pipe that carries a control signal out of its handler.
int signal_pipe_write = -1;

void forward_signal(int sig) {
  unsigned char byte = static_cast<unsigned char>(sig);
  (void)!write(signal_pipe_write, &byte, 1);
}

// The headless shell waits for its signals blocked in every thread, but WebKit's allocator, linked into this
// build, starts a thread before main with nothing blocked. So here the signals get a handler, which works on
// any thread, and a thread of ours turns them into the same menu clicks.
void route_signals(std::shared_ptr<HeadlessShell> shell) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    logf("shell: cannot watch for signals: pipe failed (non-fatal)");
    return;
  }
  signal_pipe_write = fds[1];
  std::thread([shell = std::move(shell), fd = fds[0]] {
    while (true) {
      unsigned char sig = 0;
      ssize_t n = read(fd, &sig, 1);
      if (n == 1) {
        shell->click_menu_item(sig == SIGUSR1 ? "settings" : "quit");
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        return;
      }
    }
  }).detach();
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGUSR1}) sigaction(sig, &action, nullptr);
}

std::shared_ptr<Shell> headless_shell(const Dirs& dirs) {
  HeadlessConfig config;
  config.runtime_dir = dirs.runtime_dir;
  config.executable = dirs.executable;
  config.handle_signals = false;
  auto shell = std::make_shared<HeadlessShell>(std::move(config));
  route_signals(shell);
  return shell;
}

}  // namespace

std::shared_ptr<Shell> make_shell(const Dirs& dirs) {
  sigset_t signals = control_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::shared_ptr<Shell> shell;
  if (std::string missing = desktop_missing(); !missing.empty()) {
    logf("shell: {}; running headless (Settings… opens the page in the browser)", missing);
    shell = headless_shell(dirs);
  } else {
    // The GTK shell takes them on its main loop (g_unix_signal_add).
    shell = std::make_shared<gtk::GtkShell>(
        gtk::GtkConfig{.runtime_dir = dirs.runtime_dir, .executable = dirs.executable});
  }
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  return shell;
}

}  // namespace orvanta::platform
