/*
 * Wraps the logind calls the keep-awake, lock and suspend features need, turning replies into
 * plain values and failures into error texts. Callers get a connection from system_bus, which
 * first checks that logind answers, and pass it to the other functions; nothing is kept between
 * calls. An inhibitor lives in the descriptor inhibit returns, so whoever owns that descriptor
 * decides how long it lasts.
 */
#include "platform/linux/logind.h"

#include <poll.h>
#include <unistd.h>

namespace orvanta::platform::linux::logind {
namespace {

// Block mode holds for as long as the descriptor is open; logind's delay mode would only postpone
// sleep for a short time.
constexpr const char* kBlock = "block";

bus::Target manager() {
  return {kService, kManagerPath, kManager};
}

// The & in the format borrows the string from the reply, so it is copied before the reply can go
// away.
std::expected<std::string, std::string> object_path_reply(const std::expected<bus::Variant, std::string>& r) {
  if (!r) return std::unexpected(r.error());
  const gchar* path = nullptr;
  g_variant_get(r->get(), "(&o)", &path);
  return std::string(path);
}

// The session logind shows on the user's display: (id, path), with the path "/" when there is none.
std::expected<std::string, std::string> display_session(GDBusConnection* c) {
  auto user = object_path_reply(
      bus::call(c, manager(), "GetUser", g_variant_new("(u)", static_cast<guint32>(::getuid())), "(o)"));
  if (!user) return std::unexpected(user.error());
  auto display = bus::get_property(c, {kService, *user, kUser}, "Display");
  if (!display) return std::unexpected(display.error());
  // A property can hold a value of another type, and g_variant_get with a format that does not
  // match would leave id and path null.
  if (!g_variant_is_of_type(display->get(), G_VARIANT_TYPE("(so)")))
    return std::unexpected("the user's Display is not a session");
  const gchar* id = nullptr;
  const gchar* path = nullptr;
  g_variant_get(display->get(), "(&s&o)", &id, &path);
  if (std::string(path) == "/") return std::unexpected("the user has no graphical session");
  return std::string(path);
}

}  // namespace

bus::Target session(const std::string& path) {
  return {kService, path, kSession};
}

// In the reply body "(h)" is only an index into the message's descriptor list; the descriptor
// itself comes in reply->fd and passes to the returned Fd.
std::expected<Fd, std::string> inhibit(GDBusConnection* c, const char* what, const std::string& why) {
  auto reply = bus::call_with_fd(c, manager(), "Inhibit",
                                 g_variant_new("(ssss)", what, kWho, why.c_str(), kBlock), "(h)");
  if (!reply) return std::unexpected(reply.error());
  return Fd(reply->fd);
}

// The zero time-out makes this a check that does not wait. poll skips a negative descriptor, so an
// empty Fd reads as not dropped.
bool inhibitor_dropped(const Fd& fd) {
  pollfd p{fd.get(), 0, 0};
  // Only errors and hang-ups are asked about: both say the reading end is gone.
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

// A process started outside a login session has none of its own, hence the second lookup. If both
// fail, the error joins the two reasons.
std::expected<std::string, std::string> session_path(GDBusConnection* c) {
  auto own = object_path_reply(bus::call(c, manager(), "GetSessionByPID",
                                         g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)"));
  if (own) return own;
  auto display = display_session(c);
  if (display) return display;
  return std::unexpected(own.error() + "; " + display.error());
}

std::expected<void, std::string> lock(GDBusConnection* c, const std::string& path) {
  if (auto locked = bus::call(c, session(path), "Lock", nullptr, nullptr); !locked)
    return std::unexpected(locked.error());
  return {};
}

std::expected<std::string, std::string> can_suspend(GDBusConnection* c) {
  auto reply = bus::call(c, manager(), "CanSuspend", nullptr, "(s)");
  if (!reply) return std::unexpected(reply.error());
  const gchar* answer = nullptr;
  g_variant_get(reply->get(), "(&s)", &answer);
  return std::string(answer);
}

std::expected<void, std::string> suspend(GDBusConnection* c) {
  auto reply = bus::call(c, manager(), "Suspend", g_variant_new("(b)", FALSE), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

// Both reads must succeed, so a failed Docked read is never taken for an undocked machine.
std::expected<Lid, std::string> lid(GDBusConnection* c) {
  auto closed = bus::get_bool(c, manager(), "LidClosed");
  if (!closed) return std::unexpected(closed.error());
  auto docked = bus::get_bool(c, manager(), "Docked");
  if (!docked) return std::unexpected(docked.error());
  return Lid{*closed, *docked};
}

// ListInhibitors changes nothing and takes no arguments, which makes it fit as a probe; the list
// itself is dropped.
std::expected<void, std::string> reachable(GDBusConnection* c) {
  auto reply = bus::call(c, manager(), "ListInhibitors", nullptr, "(a(ssssuu))");
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<bus::Connection, std::string> system_bus(bus::Buses& buses, const char* action) {
  auto system = buses.get(bus::Kind::System);
  // A missing bus is folded into the same error as a silent logind, so past the check below system
  // is known to hold a connection.
  std::expected<void, std::string> answered =
      system ? reachable(system->get()) : std::expected<void, std::string>(std::unexpected(system.error()));
  if (!answered)
    return std::unexpected(std::string(action) + ": systemd-logind is not reachable (" + answered.error() +
                           ")");
  return *system;
}

}  // namespace orvanta::platform::linux::logind
