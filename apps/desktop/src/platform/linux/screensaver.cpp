#include "platform/linux/screensaver.h"

#include "platform/linux/logind.h"

namespace orvanta::platform::linux::screensaver {
namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";

bus::Target screen_saver() {
  // The service uses one name for both its bus name and its interface.
  return {kService, kPath, kService};
}

}  // namespace

std::expected<Inhibition, std::string> inhibit(const bus::Connection& c, const std::string& why) {
  auto reply =
      bus::call(c.get(), screen_saver(), "Inhibit", g_variant_new("(ss)", logind::kWho, why.c_str()), "(u)");
  if (!reply) return std::unexpected(reply.error());
  guint32 cookie = 0;
  g_variant_get(reply->get(), "(u)", &cookie);
  return Inhibition{c, cookie};
}

std::expected<void, std::string> uninhibit(const Inhibition& inhibition) {
  // Sent on the connection kept in the inhibition, even if the session bus has been reconnected
  // since. UnInhibit returns no value, so only failure is looked at.
  auto reply = bus::call(inhibition.connection.get(), screen_saver(), "UnInhibit",
                         g_variant_new("(u)", inhibition.cookie), nullptr);
  if (!reply) return std::unexpected(reply.error());
  return {};
}

std::expected<bool, std::string> active(const bus::Connection& c, bus::milliseconds timeout) {
  auto reply = bus::call(c.get(), screen_saver(), "GetActive", nullptr, "(b)", timeout);
  if (!reply) return std::unexpected(reply.error());
  gboolean on = FALSE;
  g_variant_get(reply->get(), "(b)", &on);
  return on != FALSE;
}

}  // namespace orvanta::platform::linux::screensaver
