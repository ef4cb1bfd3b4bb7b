#include "platform/gtk/session_name.h"

#include <utility>

#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kApplicationInterface = "org.freedesktop.Application";
constexpr const char* kBusName = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
// RequestName's flag and answers, as the bus daemon defines them.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;
// As every D-Bus call of the agent: an owner that does not answer in this time is taken as gone.
constexpr int kCallTimeoutMs = 2000;

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Application">
    <method name="Activate"><arg name="platform_data" type="a{sv}" direction="in"/></method>
  </interface>
</node>)";

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer data) {
  // Answered first: the caller leaves at once, whatever showing the window takes.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  static_cast<const SessionName*>(data)->activated();
}

constexpr GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {}};

std::string error_text(GError* error) {
  return error ? error->message : "unknown error";
}

}  // namespace

SessionName::SessionName(GDBusConnection* bus, std::function<void()> on_activate)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), on_activate_(std::move(on_activate)) {}

SessionName::~SessionName() {
  release();
  g_object_unref(bus_);
}

void SessionName::activated() const {
  if (on_activate_) on_activate_();
}

std::expected<bool, std::string> SessionName::own() {
  GError* raw = nullptr;
  // Exported before the name is asked for, so a launch that finds the name also finds Activate.
  if (!object_id_) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, &raw);
    if (node) {
      object_id_ = g_dbus_connection_register_object(bus_, kSessionPath, node->interfaces[0], &kVTable, this,
                                                     nullptr, &raw);
      g_dbus_node_info_unref(node);
    }
    GErrorPtr error(raw);
    if (!object_id_)
      return std::unexpected("cannot export " + std::string(kSessionPath) + ": " + error_text(raw));
  }
  GVariantPtr reply(g_dbus_connection_call_sync(
      bus_, kBusName, kBusPath, kBusName, "RequestName", g_variant_new("(su)", kSessionName, kDoNotQueue),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw));
  GErrorPtr error(raw);
  if (!reply) return std::unexpected("cannot ask for " + std::string(kSessionName) + ": " + error_text(raw));
  guint32 answer = 0;
  g_variant_get(reply.get(), "(u)", &answer);
  owned_ = answer == kPrimaryOwner || answer == kAlreadyOwner;
  return owned_;
}

void SessionName::release() {
  if (owned_) {
    GVariantPtr reply(g_dbus_connection_call_sync(bus_, kBusName, kBusPath, kBusName, "ReleaseName",
                                                  g_variant_new("(s)", kSessionName), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr));
    owned_ = false;
  }
  if (object_id_) g_dbus_connection_unregister_object(bus_, std::exchange(object_id_, 0));
}

std::expected<void, std::string> activate_session_agent(GDBusConnection* bus) {
  GError* raw = nullptr;
  GVariantBuilder platform_data;
  g_variant_builder_init(&platform_data, G_VARIANT_TYPE_VARDICT);
  // NO_AUTO_START: the name is never activated by the bus; an agent that is not running is not started here.
  GVariantPtr reply(g_dbus_connection_call_sync(bus, kSessionName, kSessionPath, kApplicationInterface,
                                                "Activate", g_variant_new("(a{sv})", &platform_data), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr,
                                                &raw));
  GErrorPtr error(raw);
  if (!reply) return std::unexpected(error_text(raw));
  return {};
}

}  // namespace orvanta::platform::gtk
