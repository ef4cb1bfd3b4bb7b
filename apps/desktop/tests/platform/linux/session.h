#pragma once
// A Linux desktop session in temporary directories: private system and session buses (dbus-daemon), services
// on them from python3-dbusmock (its logind template; bare mocks for the session's services), a real
// PulseAudio server on a null sink, and a small GDBus client for the test's own questions.
#include <gio/gio.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "sys/process.h"

namespace orvanta::testing::linux_session {

// Debian's Python modules belong to this interpreter, whatever python3 comes first on PATH.
inline constexpr const char* kPython = "/usr/bin/python3";
inline constexpr const char* kSinkName = "orvanta_test";
inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSessionPath = "/org/freedesktop/login1/session/c1";
inline constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";

// Whether this machine has what the session needs (dbus-daemon, python3-dbusmock, pulseaudio).
std::optional<std::string> missing_tools();

// The test's side of a bus: calls written in GVariant text ("('sleep', 'Orvanta')").
class Client {
 public:
  explicit Client(const std::string& address);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  bool connected() const { return connection_ != nullptr; }
  // The reply printed as GVariant text, or the error's text.
  std::string call(const std::string& service, const std::string& path, const std::string& interface,
                   const std::string& method, const std::string& args = "()");
  // A reply kept as a value; nullptr on error.
  GVariant* call_value(const std::string& service, const std::string& path, const std::string& interface,
                       const std::string& method, const std::string& args = "()");
  bool has_owner(const std::string& name);

 private:
  GDBusConnection* connection_ = nullptr;
};

class Bus {
 public:
  Bus(const std::filesystem::path& dir, const std::string& type);
  std::string address() const { return "unix:path=" + socket_.string(); }
  bool ready() const { return ready_; }
  Client& client() { return *client_; }

 private:
  std::filesystem::path socket_;
  platform::Child daemon_;
  bool ready_ = false;
  std::unique_ptr<Client> client_;
};

// One python3-dbusmock process; killed when this goes.
class Mock {
 public:
  // args after "-m dbusmock"; ready once `name` is owned on the bus.
  Mock(Bus& bus, const std::string& name, std::vector<std::string> args, const std::filesystem::path& log);
  bool ready() const { return ready_; }
  // The mock's own interface on `path`: AddMethod, AddProperty, GetMethodCalls, ClearCalls, …
  std::string mock_call(const std::string& path, const std::string& method, const std::string& args);
  size_t call_count(const std::string& path, const std::string& method);
  void stop();

 private:
  Bus& bus_;
  std::string name_;
  platform::Child child_;
  bool ready_ = false;
};

// A real PulseAudio with one null sink, as an unprivileged user when the test runs as root.
class Pulse {
 public:
  Pulse();
  ~Pulse();
  bool ready() const { return ready_; }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }
  // pactl against this server; its standard output.
  std::string pactl(const std::vector<std::string>& args);
  // The sink's channel volumes in percent, and its mute.
  std::vector<int> volumes();
  bool muted();

 private:
  std::filesystem::path dir_;
  platform::Child daemon_;
  bool ready_ = false;
};

// logind from dbusmock's template with the agent's session c1 (active, locking sets LockedHint), the lid
// open and undocked. parameters is the template's JSON.
std::unique_ptr<Mock> start_logind(Bus& system, const std::filesystem::path& dir,
                                   const std::string& parameters = "{}");
// Makes Inhibit refuse as polkit would.
void refuse_inhibitors(Mock& logind);
void set_lid(Mock& logind, bool closed, bool docked);
// The inhibitors logind holds, printed.
std::string inhibitors(Bus& system);

std::unique_ptr<Mock> start_hostnamed(Bus& system, const std::filesystem::path& dir,
                                      const std::string& pretty);
std::unique_ptr<Mock> start_player(Bus& session, const std::filesystem::path& dir, const std::string& name,
                                   const std::string& status);
std::string playback_status(Bus& session, const std::string& name);
// The freedesktop screen saver: Inhibit, UnInhibit, and GetActive answering false until set.
std::unique_ptr<Mock> start_screensaver(Bus& session, const std::filesystem::path& dir);
void set_screensaver_active(Mock& screensaver, bool active);
// The freedesktop notification server; `capabilities` (space-separated) replaces its default list, which
// has "body-markup".
std::unique_ptr<Mock> start_notifications(Bus& session, const std::filesystem::path& dir,
                                          const std::string& capabilities = "");
// The Settings portal answering color-scheme with `scheme`.
std::unique_ptr<Mock> start_portal(Bus& session, const std::filesystem::path& dir, uint32_t scheme);

// Bounded polling.
template <class Pred>
bool within(std::chrono::milliseconds limit, Pred pred) {
  constexpr std::chrono::milliseconds kPoll{20};
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

}  // namespace orvanta::testing::linux_session
