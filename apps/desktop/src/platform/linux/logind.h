#pragma once
// systemd-logind on the system bus: inhibitors, the session to lock, suspend, and the lid.
#include <gio/gio.h>

#include <expected>
#include <string>
#include <utility>

#include "base/fd.h"
#include "platform/linux/bus.h"

namespace orvanta::platform::linux::logind {

inline constexpr const char* kService = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManager = "org.freedesktop.login1.Manager";
inline constexpr const char* kSession = "org.freedesktop.login1.Session";
inline constexpr const char* kUser = "org.freedesktop.login1.User";
// Who the inhibitor is, as logind lists it.
inline constexpr const char* kWho = "Orvanta";
inline constexpr const char* kKeepAwake = "sleep:idle";
inline constexpr const char* kKeepAwakeLidClosed = "sleep:idle:handle-lid-switch";

using orvanta::Fd;

// Inhibit(what, "Orvanta", why, "block"): held until the descriptor is closed, also by the process dying.
std::expected<Fd, std::string> inhibit(GDBusConnection* c, const char* what, const std::string& why);

// True once logind has let go of the inhibitor (it restarted, say): the descriptor's other end is closed.
bool inhibitor_dropped(const Fd& fd);

// The agent's own session (GetSessionByPID), else the user's graphical session (User.Display).
std::expected<std::string, std::string> session_path(GDBusConnection* c);

bus::Target session(const std::string& path);

// Session.Lock: logind passes it on to the session's screen locker, if there is one, and answers at once.
std::expected<void, std::string> lock(GDBusConnection* c, const std::string& session_path);

// CanSuspend's answer: "yes", "no", "challenge", "na".
std::expected<std::string, std::string> can_suspend(GDBusConnection* c);
// Suspend(false): never asks the user for a password.
std::expected<void, std::string> suspend(GDBusConnection* c);

struct Lid {
  bool closed = false;
  bool docked = false;
};
std::expected<Lid, std::string> lid(GDBusConnection* c);

// Whether logind answers at all; the error says why not.
std::expected<void, std::string> reachable(GDBusConnection* c);

// The system bus with logind answering on it; else the error for `action`'s outcome:
// "{action}: systemd-logind is not reachable ({why})".
std::expected<bus::Connection, std::string> system_bus(bus::Buses& buses, const char* action);

}  // namespace orvanta::platform::linux::logind
