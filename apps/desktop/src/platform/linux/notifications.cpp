#include "platform/linux/notifications.h"

#include "base/text.h"

namespace orvanta::platform::linux::notifications {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "Orvanta";
// The server's default display time.
constexpr gint32 kDefaultExpiry = -1;

bus::Target service() {
  return {kService, kPath, kService};
}

// D-Bus strings are UTF-8 without NUL.
std::string valid_utf8(const std::string& s) {
  std::string out = text::utf8_lossy(s);
  std::erase(out, '\0');
  return out;
}

// Servers that render body markup take "<a>" and "<img>" from it; the backend's text is shown as text.
// Without the capability the server shows the body as it stands. A server that does not say is treated as
// one that renders markup.
std::string body_text(GDBusConnection* session, const std::string& body) {
  std::string text = valid_utf8(body);
  auto caps = bus::call(session, service(), "GetCapabilities", nullptr, "(as)");
  if (caps) {
    g_autofree const gchar** names = nullptr;
    g_variant_get(caps->get(), "(^a&s)", &names);
    bool markup = false;
    for (const gchar** n = names; n && *n; ++n) markup = markup || std::string_view(*n) == "body-markup";
    if (!markup) return text;
  }
  g_autofree gchar* escaped = g_markup_escape_text(text.c_str(), -1);
  return escaped;
}

}  // namespace

std::expected<void, std::string> reachable(bus::Buses& buses) {
  auto session = buses.get(bus::Kind::Session);
  if (!session) return std::unexpected(session.error());
  auto caps = bus::call(session->get(), service(), "GetCapabilities", nullptr, "(as)");
  if (!caps) return std::unexpected(caps.error());
  return {};
}

std::expected<void, std::string> notify(bus::Buses& buses, const std::string& title,
                                        const std::string& body) {
  auto session = buses.get(bus::Kind::Session);
  if (!session) return std::unexpected(session.error());
  std::string summary = valid_utf8(title);
  std::string text = body_text(session->get(), body);
  GVariant* args = g_variant_new("(susssasa{sv}i)", kAppName, 0u, "", summary.c_str(), text.c_str(), nullptr,
                                 nullptr, kDefaultExpiry);
  auto sent = bus::call(session->get(), service(), "Notify", args, "(u)");
  if (!sent) return std::unexpected(sent.error());
  return {};
}

}  // namespace orvanta::platform::linux::notifications
