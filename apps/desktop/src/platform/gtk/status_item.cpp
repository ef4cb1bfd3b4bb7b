/*
 * Puts the tray icon on the session bus as an object that panels read, and keeps them told when it
 * changes. StatusItem::start exports the object first and then watches for a watcher's bus name;
 * each time one appears, the item registers itself there with an asynchronous call. Property reads
 * are answered from the stored ItemState, which update replaces before it emits the signals worked
 * out from the difference. The GLib callbacks carry a plain StatusItem pointer, so the destructor
 * has to end them before the object goes.
 */
#include "platform/gtk/status_item.h"

#include <array>

#include "base/log.h"
#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

// Has to equal the interface name in kIntrospection, since item_interface looks the parsed
// interface up by it.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
// Serves twice: as the bus name to watch and as the interface of the registration call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemId = "com.orvanta.desktop";
constexpr const char* kCategory = "ApplicationStatus";
// Panels size the label from this text, so a countdown that grows does not push its neighbours around.
constexpr const char* kLabelGuide = "🔴 00:00:00";

// GDBus answers introspection from this text and checks property reads against it. A name or type
// here has to agree with what item_property returns, and a signal's arguments with what
// item_signals builds.
constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconAccessibleDesc" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <property name="XAyatanaLabelGuide" type="s" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)xml";

// The item is the menu: a click on the icon opens the menu, so the activation methods have nothing to do.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
  // A null value sends an empty reply. The reply is still needed: it ends the invocation, and a
  // caller that waits for one would otherwise sit until its timeout.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError** error, gpointer data) {
  GVariant* value = item_property(static_cast<StatusItem*>(data)->state(), name);
  // GDBus expects an error to be set whenever a getter returns null.
  if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return value;
}

// The null third entry is the property setter; the XML declares every property read-only, so none
// is needed.
constexpr GDBusInterfaceVTable kVTable = {on_method_call, on_get_property, nullptr, {}};

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
  static_cast<StatusItem*>(data)->watcher_appeared(owner);
}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusItem*>(data)->watcher_vanished();
}

void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  // Cancelled: the item is gone, and data with it.
  if (reply || g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
  // A null reply comes with an error set, so the message can be read here.
  static_cast<StatusItem*>(data)->registration_failed(error->message);
}

GDBusInterfaceInfo* item_interface(GError** error) {
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, error);
  if (!node) return nullptr;
  // The node owns the interface it finds, so this extra reference keeps the interface alive once
  // the node is released. The caller has to drop it.
  GDBusInterfaceInfo* info =
      g_dbus_interface_info_ref(g_dbus_node_info_lookup_interface(node, kItemInterface));
  g_dbus_node_info_unref(node);
  return info;
}

}  // namespace

GVariant* item_property(const ItemState& state, std::string_view name) {
  auto text = [](const std::string& s) { return g_variant_new_string(s.c_str()); };
  if (name == "Category") return g_variant_new_string(kCategory);
  if (name == "Id") return g_variant_new_string(kItemId);
  if (name == "Title") return text(state.title);
  if (name == "Status") return text(state.status);
  if (name == "IconName") return text(state.icon_name);
  if (name == "IconThemePath") return text(state.icon_theme_path);
  if (name == "IconAccessibleDesc") return text(state.icon_description);
  if (name == "IconPixmap") {
    GVariantBuilder pixmaps;
    // The type is spelled out because an empty array has no element to infer it from; without
    // pixels the panel gets a valid array of length zero.
    g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
    if (!state.pixmap.empty()) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, state.pixmap.data(), state.pixmap.size(), 1);
      // The @ inserts the byte array already built and takes over its floating reference. A 22 by
      // 22 picture at four bytes a pixel gives 1936 elements of one byte each.
      g_variant_builder_add(&pixmaps, "(ii@ay)", static_cast<gint32>(state.pixmap_width),
                            static_cast<gint32>(state.pixmap_height), bytes);
    }
    return g_variant_builder_end(&pixmaps);
  }
  if (name == "Menu") return g_variant_new_object_path(kMenuPath);
  if (name == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (name == "XAyatanaLabel") return text(state.label);
  if (name == "XAyatanaLabelGuide") return g_variant_new_string(kLabelGuide);
  return nullptr;
}

// Several changed icon fields still give one NewIcon. If only the label goes from empty to
// "00:05", the result is a single XAyatanaNewLabel carrying "00:05" and the guide text.
std::vector<ItemSignal> item_signals(const ItemState& before, const ItemState& after) {
  std::vector<ItemSignal> out;
  if (before.icon_name != after.icon_name || before.icon_theme_path != after.icon_theme_path ||
      before.icon_description != after.icon_description || before.pixmap != after.pixmap)
    out.push_back({"NewIcon", {}});
  if (before.title != after.title) out.push_back({"NewTitle", {}});
  if (before.status != after.status) out.push_back({"NewStatus", {after.status}});
  if (before.label != after.label) out.push_back({"XAyatanaNewLabel", {after.label, kLabelGuide}});
  return out;
}

std::expected<std::unique_ptr<StatusItem>, std::string> StatusItem::start(GDBusConnection* bus,
                                                                          ItemState state,
                                                                          std::function<void(bool)> on_host) {
  // Both the XML parse and the export report into this one error. If the parse fails, the export
  // is skipped and object_id_ stays 0, so the check below covers either case.
  GError* raw = nullptr;
  GDBusInterfaceInfo* info = item_interface(&raw);
  // The item is on the heap before the export because its address is the callbacks' data and must
  // not change.
  std::unique_ptr<StatusItem> item(new StatusItem(bus, std::move(state), std::move(on_host)));
  if (info) {
    item->object_id_ =
        g_dbus_connection_register_object(bus, kItemPath, info, &kVTable, item.get(), nullptr, &raw);
    g_dbus_interface_info_unref(info);
  }
  GErrorPtr error(raw);
  // Returning here destroys the item with watch_id_ still 0, which the destructor skips.
  if (!item->object_id_)
    return std::unexpected(std::string("cannot export the tray icon: ") + error->message);
  // The first answer comes from the main loop: appeared (registration follows) or vanished (one log line).
  item->watch_id_ =
      g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                     on_watcher_vanished, item.get(), nullptr);
  return item;
}

// Takes its own reference to the bus, as Tray::publish drops its one on return.
StatusItem::StatusItem(GDBusConnection* bus, ItemState state, std::function<void(bool)> on_host)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))),
      state_(std::move(state)),
      cancel_(g_cancellable_new()),
      on_host_(std::move(on_host)) {}

StatusItem::~StatusItem() {
  // A registration call still under way then ends as cancelled, and on_registered returns without
  // touching the deleted item.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (object_id_) g_dbus_connection_unregister_object(bus_, object_id_);
  // Released last, because unregistering the object above still needs the connection.
  g_object_unref(bus_);
}

void StatusItem::update(const ItemState& state) {
  // Compared before state_ is overwritten, and stored before anything is emitted: a panel answers
  // a signal by reading the properties, which come from state_.
  std::vector<ItemSignal> signals = item_signals(state_, state);
  state_ = state;
  for (const auto& signal : signals) {
    GVariantBuilder args;
    // A generic tuple fits every signal: "()" for NewIcon, "(s)" for NewStatus, "(ss)" for the
    // label.
    g_variant_builder_init(&args, G_VARIANT_TYPE_TUPLE);
    for (const auto& arg : signal.args) g_variant_builder_add(&args, "s", arg.c_str());
    g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal.name.c_str(),
                                  g_variant_builder_end(&args), nullptr);
  }
}

// An item names its object path; the watcher takes the caller's bus name with it.
void StatusItem::watcher_appeared(const char* owner) {
  // Runs for each new owner, since a restarted watcher knows nothing of earlier registrations. The
  // call does not block the main loop, so on_host_ hears of the watcher before its reply is in.
  g_dbus_connection_call(bus_, owner, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", kItemPath), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel_,
                         on_registered, this);
  if (on_host_) on_host_(true);
}

// Once for the agent's life: a session without a panel that shows items does not fill the log.
void StatusItem::watcher_vanished() {
  // The listener hears of every loss, so this comes before the check that limits the log line to
  // one.
  if (on_host_) on_host_(false);
  if (said_no_watcher_) return;
  said_no_watcher_ = true;
  logf(
      "tray: no StatusNotifierWatcher on the session bus; the tray icon shows when a panel provides one "
      "(Settings… and notifications work without it)");
}

// The object stays exported and the watch goes on, so the next watcher to appear gets a fresh
// registration.
void StatusItem::registration_failed(const char* why) {
  logf("tray: the panel did not take the tray icon: {} (non-fatal)", why);
}

}  // namespace orvanta::platform::gtk
