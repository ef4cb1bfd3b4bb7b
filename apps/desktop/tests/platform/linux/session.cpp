/*
 * Runs private dbus-daemon and PulseAudio processes, puts python3-dbusmock services on the buses,
 * and talks to them through a GDBus client. A Bus has to be up before a Mock starts on it and must
 * outlive it: the Mock keeps a reference and polls that Bus's client until its name is owned. The
 * start functions launch a mock and, where its template or arguments are not enough, shape it
 * through mock_call with method bodies that are Python text run in the mock's process. A failed
 * start does not throw; it leaves ready() false for the caller to check.
 */
#include "platform/linux/session.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>
#include <regex>

namespace orvanta::testing::linux_session {
namespace {

using namespace std::chrono_literals;

// Also bounds the wait in Mock::stop. Polling ends as soon as the condition holds, so the full
// time is spent only on failure.
constexpr auto kStartLimit = 15s;
constexpr int kCallTimeoutMs = 5000;
constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";
constexpr const char* kMprisPath = "/org/mpris/MediaPlayer2";
constexpr const char* kUnprivileged = "nobody";

// The flag picks only the variable's name; the address is the given bus's either way.
std::string bus_env(Bus& bus, bool system) {
  return std::string(system ? "DBUS_SYSTEM_BUS_ADDRESS=" : "DBUS_SESSION_BUS_ADDRESS=") + bus.address();
}

bool tool_exists(const std::string& path) {
  return ::access(path.c_str(), X_OK) == 0;
}

// mkdtemp overwrites the six X's in place, hence the mutable local string. The directory is open
// to its owner only, which is why Pulse hands it over when the server runs as another user.
std::filesystem::path make_temp(const char* prefix) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  return ::mkdtemp(tmpl.data());
}

}  // namespace

// Names the first thing missing, or nullopt when all are there. The interpreter is checked before
// it is used to try the import.
std::optional<std::string> missing_tools() {
  for (const char* tool : {"/usr/bin/dbus-daemon", kPython, "/usr/bin/pulseaudio", "/usr/bin/pactl"})
    if (!tool_exists(tool)) return std::string(tool);
  auto dbusmock = platform::run_capture(kPython, {"-c", "import dbusmock"});
  if (!dbusmock || !dbusmock->status.success()) return std::string("python3-dbusmock");
  return std::nullopt;
}

// The message-bus flag makes GDBus say Hello and get a unique name, without which the daemon
// routes no calls. The connection is this object's own, not the process-wide shared one, so one
// test can hold several buses. On failure connection_ stays null and connected() is false.
Client::Client(const std::string& address) {
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  connection_ = g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
  // With exit-on-close set, GDBus would raise SIGTERM in the test process once the daemon goes
  // away.
  if (connection_) g_dbus_connection_set_exit_on_close(connection_, FALSE);
}

Client::~Client() {
  if (connection_) g_object_unref(connection_);
}

// args must be the text of a tuple, so a single argument needs its trailing comma: "('Lock',)". A
// bare integer parses as int32; other widths need a prefix such as uint32. The call consumes the
// floating params, while the reply belongs to the caller, who must unref it.
GVariant* Client::call_value(const std::string& service, const std::string& path,
                             const std::string& interface, const std::string& method,
                             const std::string& args) {
  if (!connection_) return nullptr;
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, nullptr);
  if (!params) return nullptr;
  return g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface.c_str(),
                                     method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                     nullptr, nullptr);
}

std::string Client::call(const std::string& service, const std::string& path, const std::string& interface,
                         const std::string& method, const std::string& args) {
  if (!connection_) return "error: not connected";
  GVariant* params = g_variant_parse(nullptr, args.c_str(), nullptr, nullptr, nullptr);
  if (!params) return "error: cannot parse " + args;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, service.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), params, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                kCallTimeoutMs, nullptr, &error);
  if (!reply) {
    std::string text = std::string("error: ") + error->message;
    g_error_free(error);
    return text;
  }
  // FALSE leaves out type annotations except inside variants, so replies compare as plain text
  // such as "(true,)".
  gchar* printed = g_variant_print(reply, FALSE);
  std::string text(printed);
  g_free(printed);
  g_variant_unref(reply);
  return text;
}

// An error's text never equals "(true,)", so a failed call counts as no owner. This also lets the
// wait in Mock::stop end if the bus itself is gone.
bool Client::has_owner(const std::string& name) {
  return call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
              "('" + name + "',)") == "(true,)";
}

// socket_ is set first because address() is built from it and goes into the configuration. The
// type is also part of both file names, so a system and a session bus can share one directory.
Bus::Bus(const std::filesystem::path& dir, const std::string& type) : socket_(dir / (type + "_bus")) {
  auto config = dir / (type + "_bus.conf");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // daemon reads it. The policy lets any connection own any name, which the mocks need to pose as
  // system services.
  std::ofstream(config)
      << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>"
      << type << "</type><listen>" << address()
      << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
         "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/></policy></busconfig>\n";
  // --nofork keeps the daemon as the spawned child, so daemon_ refers to the bus process itself.
  auto child =
      platform::spawn("/usr/bin/dbus-daemon", {"--nofork", "--nopidfile", "--config-file=" + config.string()},
                      {.capture_stdout = true, .capture_stderr = true, .search_path = false});
  if (!child) return;
  daemon_ = std::move(*child);
  // The socket appears before the daemon listens on it: connecting is what tells it is up.
  ready_ = within(kStartLimit, [&] {
    // A failed Client does not retry, so each poll makes a new one.
    client_ = std::make_unique<Client>(address());
    return client_->connected();
  });
}

// `name` is only what gets polled; args must make dbusmock claim that same name, or ready_ is
// still false when the limit runs out.
Mock::Mock(Bus& bus, const std::string& name, std::vector<std::string> args, const std::filesystem::path& log)
    : bus_(bus), name_(name) {
  std::vector<std::string> argv = {"-m", "dbusmock", "-l", log.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::spawn(
      kPython, argv,
      {.capture_stdout = true,
       .capture_stderr = true,
       .search_path = false,
       // Both buses named: the mock lands on this one whichever it picks.
       .env = std::vector<std::string>{"PATH=/usr/bin:/bin", bus_env(bus, true), bus_env(bus, false)}});
  if (!child) return;
  child_ = std::move(*child);
  ready_ = within(kStartLimit, [&] { return bus_.client().has_owner(name_); });
}

// A refused call comes back as text starting with "error: ", so a caller that drops the result
// will not notice it.
std::string Mock::mock_call(const std::string& path, const std::string& method, const std::string& args) {
  return bus_.client().call(name_, path, kMockInterface, method, args);
}

// The reply is a tuple whose first child is the array of recorded calls, so two PlayPause calls
// give 2. The count runs from the mock's start and goes on when AddMethod redefines the method. A
// failed query also gives 0.
size_t Mock::call_count(const std::string& path, const std::string& method) {
  GVariant* reply =
      bus_.client().call_value(name_, path, kMockInterface, "GetMethodCalls", "('" + method + "',)");
  if (!reply) return 0;
  GVariant* calls = g_variant_get_child_value(reply, 0);
  size_t n = g_variant_n_children(calls);
  g_variant_unref(calls);
  g_variant_unref(reply);
  return n;
}

// Waits until the bus drops the name, because a new mock under the same name would otherwise look
// ready while the old owner is still listed.
void Mock::stop() {
  (void)child_.kill();
  (void)child_.wait();
  within(kStartLimit, [&] { return !bus_.client().has_owner(name_); });
}

// -n skips the default startup script, so only the two modules named here load. The negative idle
// time keeps the server up without clients, and auth-anonymous admits a test running as a
// different user than the server. The socket path must match server().
Pulse::Pulse() : dir_(make_temp("orvanta-pulse-")) {
  std::vector<std::string> argv = {
      "-n",
      "--daemonize=no",
      "--exit-idle-time=-1",
      "--use-pid-file=no",
      "--disable-shm=yes",
      "--log-target=stderr",
      "--log-level=error",
      "-L",
      "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1",
      "-L",
      std::string("module-null-sink sink_name=") + kSinkName};
  std::string program = "/usr/bin/pulseaudio";
  // PulseAudio refuses to run as root in a user's session: the test's server runs as an unprivileged user.
  if (::geteuid() == 0) {
    const passwd* user = ::getpwnam(kUnprivileged);
    if (!user || ::chown(dir_.c_str(), user->pw_uid, user->pw_gid) != 0) return;
    // Turns the command into "setpriv … -- /usr/bin/pulseaudio -n …". It must come before program
    // is reassigned, since the old value is copied in. setpriv then execs the server, so daemon_
    // still refers to PulseAudio.
    argv.insert(argv.begin(), {"--reuid=" + std::to_string(user->pw_uid),
                               "--regid=" + std::to_string(user->pw_gid), "--clear-groups", "--", program});
    program = "/usr/bin/setpriv";
  }
  // Keeps the server's settings and runtime files in the temporary directory, away from the user's
  // own.
  std::vector<std::string> env = {"HOME=" + dir_.string(), "XDG_RUNTIME_DIR=" + dir_.string(),
                                  "XDG_CONFIG_HOME=" + dir_.string(), "PATH=/usr/bin:/bin"};
  auto child = platform::spawn(
      program, argv, {.capture_stdout = true, .capture_stderr = true, .search_path = false, .env = env});
  if (!child) return;
  daemon_ = std::move(*child);
  ready_ = within(kStartLimit, [&] {
    auto info = platform::run_capture("/usr/bin/pactl", {"--server=" + server(), "info"});
    return info && info->status.success();
  });
}

// The server is reaped before its directory is removed, so it cannot write there meanwhile. The
// error_code overload keeps the destructor from throwing.
Pulse::~Pulse() {
  (void)daemon_.kill();
  (void)daemon_.wait();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Pulse::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"--server=" + server()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = platform::run_capture("/usr/bin/pactl", argv);
  return out ? out->out : std::string();
}

// Takes only numbers directly followed by a percent sign: "32768 / 50%" for each of two channels
// gives {50, 50}. Empty when pactl gave no output.
std::vector<int> Pulse::volumes() {
  std::string text = pactl({"get-sink-volume", kSinkName});
  std::vector<int> out;
  std::regex percent(R"((\d+)%)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), percent); it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

// A failed pactl run also reads as not muted.
bool Pulse::muted() {
  return pactl({"get-sink-mute", kSinkName}).find("Mute: yes") != std::string::npos;
}

std::unique_ptr<Mock> start_logind(Bus& system, const std::filesystem::path& dir,
                                   const std::string& parameters) {
  auto m = std::make_unique<Mock>(system, kLogind,
                                  std::vector<std::string>{"--template", "logind", "-p", parameters},
                                  dir / "logind.log");
  if (!m->ready()) return m;
  // Creates the object at kSessionPath, so it comes before the Lock method is added there. The uid
  // is this process's own.
  m->mock_call(kLogindPath, "AddSession",
               "('c1', 'seat0', uint32 " + std::to_string(::getuid()) + ", 'user', true)");
  // Any PID gets session c1, whichever process asks.
  m->mock_call(
      kLogindPath, "AddMethod",
      std::string("('") + kManager + "', 'GetSessionByPID', 'u', 'o', 'ret = \"" + kSessionPath + "\"')");
  // The template's GetUser joins the uid to a text as if it were one.
  m->mock_call(kLogindPath, "AddMethod",
               std::string("('") + kManager +
                   "', 'GetUser', 'u', 'o', 'ret = \"/org/freedesktop/login1/user/%d\" % args[0]')");
  for (const char* property : {"LidClosed", "Docked"})
    m->mock_call(kLogindPath, "AddProperty",
                 std::string("('") + kManager + "', '" + property + "', <false>)");
  // The session's screen locker: it answers Lock by reporting the session locked.
  m->mock_call(
      kSessionPath, "AddMethod",
      "('org.freedesktop.login1.Session', 'Lock', '', '', "
      "'self.UpdateProperties(\"org.freedesktop.login1.Session\", {\"LockedHint\": dbus.Boolean(True)})')");
  return m;
}

// Redefines Inhibit on the running mock, so only later calls are refused.
void refuse_inhibitors(Mock& logind) {
  logind.mock_call(
      kLogindPath, "AddMethod",
      std::string("('") + kManager +
          "', 'Inhibit', 'ssss', 'h', 'raise dbus.exceptions.DBusException(\"Permission denied\", "
          "name=\"org.freedesktop.DBus.Error.AccessDenied\")')");
}

// Both properties change in one update, so no state with just one of them changed is seen between.
// These are GVariant booleans, in lower case, unlike the Python ones in set_screensaver_active.
void set_lid(Mock& logind, bool closed, bool docked) {
  auto b = [](bool v) { return v ? std::string("true") : std::string("false"); };
  logind.mock_call(
      kLogindPath, "UpdateProperties",
      std::string("('") + kManager + "', {'LidClosed': <" + b(closed) + ">, 'Docked': <" + b(docked) + ">})");
}

std::string inhibitors(Bus& system) {
  return system.client().call(kLogind, kLogindPath, kManager, "ListInhibitors");
}

// `pretty` goes unescaped between single quotes, so it must hold no quote or backslash.
std::unique_ptr<Mock> start_hostnamed(Bus& system, const std::filesystem::path& dir,
                                      const std::string& pretty) {
  const char* name = "org.freedesktop.hostname1";
  auto m = std::make_unique<Mock>(
      system, name, std::vector<std::string>{"--system", name, "/org/freedesktop/hostname1", name},
      dir / "hostnamed.log");
  if (m->ready())
    m->mock_call("/org/freedesktop/hostname1", "AddProperty",
                 std::string("('") + name + "', 'PrettyHostname', <'" + pretty + "'>)");
  return m;
}

// `name` is the suffix of the bus name and names the log, so "alpha" and "beta" can run side by
// side on one bus.
std::unique_ptr<Mock> start_player(Bus& session, const std::filesystem::path& dir, const std::string& name,
                                   const std::string& status) {
  std::string bus_name = "org.mpris.MediaPlayer2." + name;
  auto m = std::make_unique<Mock>(session, bus_name, std::vector<std::string>{bus_name, kMprisPath, kPlayer},
                                  dir / (name + ".log"));
  if (!m->ready()) return m;
  m->mock_call(kMprisPath, "AddProperty",
               std::string("('") + kPlayer + "', 'PlaybackStatus', <'" + status + "'>)");
  // Playing becomes Paused and any other status becomes Playing. Going through UpdateProperties
  // also emits the change signal that listeners follow.
  m->mock_call(kMprisPath, "AddMethod",
               std::string("('") + kPlayer + "', 'PlayPause', '', '', 'self.UpdateProperties(\"" + kPlayer +
                   "\", {\"PlaybackStatus\": \"Paused\" if self.Get(\"" + kPlayer +
                   "\", \"PlaybackStatus\") == \"Playing\" else \"Playing\"})')");
  return m;
}

// Get returns a variant, so a playing player reads "(<'Playing'>,)".
std::string playback_status(Bus& session, const std::string& name) {
  return session.client().call("org.mpris.MediaPlayer2." + name, kMprisPath,
                               "org.freedesktop.DBus.Properties", "Get",
                               std::string("('") + kPlayer + "', 'PlaybackStatus')");
}

std::unique_ptr<Mock> start_screensaver(Bus& session, const std::filesystem::path& dir) {
  const char* name = "org.freedesktop.ScreenSaver";
  const char* path = "/org/freedesktop/ScreenSaver";
  auto m = std::make_unique<Mock>(session, name, std::vector<std::string>{name, path, name},
                                  dir / "screensaver.log");
  if (!m->ready()) return m;
  m->mock_call(path, "AddMethod",
               std::string("('") + name + "', 'Inhibit', 'ss', 'u', 'ret = dbus.UInt32(42)')");
  m->mock_call(path, "AddMethod", std::string("('") + name + "', 'UnInhibit', 'u', '', '')");
  set_screensaver_active(*m, false);
  return m;
}

// Redefines GetActive with the answer written into its Python body. It emits no signal, so a
// client sees the change only when it asks.
void set_screensaver_active(Mock& screensaver, bool active) {
  screensaver.mock_call("/org/freedesktop/ScreenSaver", "AddMethod",
                        std::string("('org.freedesktop.ScreenSaver', 'GetActive', '', 'b', 'ret = ") +
                            (active ? "True" : "False") + "')");
}

std::unique_ptr<Mock> start_notifications(Bus& session, const std::filesystem::path& dir,
                                          const std::string& capabilities) {
  std::vector<std::string> args{"--template", "notification_daemon"};
  if (!capabilities.empty()) {
    args.push_back("--parameters");
    args.push_back("{\"capabilities\": \"" + capabilities + "\"}");
  }
  return std::make_unique<Mock>(session, "org.freedesktop.Notifications", std::move(args),
                                dir / "notifications.log");
}

// Read gives the same scheme whatever namespace and key are asked for.
std::unique_ptr<Mock> start_portal(Bus& session, const std::filesystem::path& dir, uint32_t scheme) {
  const char* name = "org.freedesktop.portal.Desktop";
  auto m = std::make_unique<Mock>(
      session, name,
      std::vector<std::string>{name, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings"},
      dir / "portal.log");
  if (m->ready())
    m->mock_call("/org/freedesktop/portal/desktop", "AddMethod",
                 "('org.freedesktop.portal.Settings', 'Read', 'ss', 'v', 'ret = dbus.UInt32(" +
                     std::to_string(scheme) + ", variant_level=1)')");
  return m;
}

}  // namespace orvanta::testing::linux_session
