/*
 * Keeps a dbusmenu item tree in step with a list of menu entries and passes clicks back by item
 * id. show compares the wanted list with shown_ through menu_changes: the same shape becomes
 * property changes on existing items, while another shape goes to rebuild. items_ and shown_ must
 * match index for index, since a change names its item by position. Items that can be clicked hold
 * a bare pointer to the TrayMenu, so their handlers must be disconnected before it goes.
 */
#include "platform/gtk/tray_menu.h"

#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kItemIdKey = "orvanta-item-id";

// A panel sends events for any item id it likes: one on a disabled item (Lock while remote commands are off)
// does what the menu shows, nothing.
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  // Absent means enabled, dbusmenu's default.
  if (dbusmenu_menuitem_property_exist(item, DBUSMENU_MENUITEM_PROP_ENABLED) &&
      !dbusmenu_menuitem_property_get_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED))
    return;
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id) static_cast<const TrayMenu*>(data)->clicked(id);
}

void set_text(DbusmenuMenuitem* item, const std::string& text) {
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
}

void set_enabled(DbusmenuMenuitem* item, bool enabled) {
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, enabled ? TRUE : FALSE);
}

DbusmenuMenuitem* new_item(const MenuEntry& entry, TrayMenu* menu) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  // A separator gets no id and no handler, but it still takes a place in items_, which keeps the
  // indexes aligned.
  if (entry.separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return item;
  }
  set_text(item, entry.text);
  set_enabled(item, entry.enabled);
  // The item owns this copy of the id and frees it with g_free, so it does not depend on the
  // caller's entry.
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), menu);
  return item;
}

}  // namespace

// With two entries of which only the second has a new text, the result is one change with index 1
// and no enabled value. Equal menus give an empty list, which is not the same as nullopt.
std::optional<std::vector<MenuChange>> menu_changes(const std::vector<MenuEntry>& shown,
                                                    const std::vector<MenuEntry>& wanted) {
  if (shown.size() != wanted.size()) return std::nullopt;
  std::vector<MenuChange> changes;
  for (size_t i = 0; i < shown.size(); ++i) {
    const MenuEntry& was = shown[i];
    const MenuEntry& now = wanted[i];
    if (was.id != now.id || was.separator != now.separator) return std::nullopt;
    if (now.separator) continue;
    MenuChange change{.index = i};
    if (was.text != now.text) change.text = now.text;
    if (was.enabled != now.enabled) change.enabled = now.enabled;
    // This asks whether a value is present, so a change of enabled to false counts too.
    if (change.text || change.enabled) changes.push_back(std::move(change));
  }
  return changes;
}

// For example, a_b becomes a__b.
std::string menu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

TrayMenu::TrayMenu(const char* object_path, std::function<void(const std::string&)> on_click)
    : on_click_(std::move(on_click)), server_(dbusmenu_server_new(object_path)) {}

TrayMenu::~TrayMenu() {
  // The items are borrowed from root_, so this has to come before root_ is released. An item that
  // something else still references can then no longer call into this object.
  for (DbusmenuMenuitem* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  g_object_unref(server_);
  if (root_) g_object_unref(root_);
}

void TrayMenu::clicked(const std::string& item_id) const {
  if (on_click_) on_click_(item_id);
}

void TrayMenu::show(const std::vector<MenuEntry>& menu) {
  // built_ tells a menu never made from an empty one. Without it, an empty first menu would equal
  // the empty shown_ and the server would get no root.
  auto changes = built_ ? menu_changes(shown_, menu) : std::nullopt;
  if (!changes) return rebuild(menu);
  for (const auto& change : *changes) {
    if (change.text) set_text(items_[change.index], *change.text);
    if (change.enabled) set_enabled(items_[change.index], *change.enabled);
  }
  shown_ = menu;
}

// A new root: the server announces a new layout and the panel reads the whole menu again.
void TrayMenu::rebuild(const std::vector<MenuEntry>& menu) {
  for (DbusmenuMenuitem* item : items_) g_signal_handlers_disconnect_by_data(item, this);
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  std::vector<DbusmenuMenuitem*> items;
  for (const auto& entry : menu) {
    DbusmenuMenuitem* item = new_item(entry, this);
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);  // the root holds it
    items.push_back(item);
  }
  dbusmenu_server_set_root(server_, root);
  // root_ keeps the reference that dbusmenu_menuitem_new returned; the previous root's is given
  // back once the server has the new one.
  if (root_) g_object_unref(root_);
  root_ = root;
  items_ = std::move(items);
  shown_ = menu;
  built_ = true;
}

}  // namespace orvanta::platform::gtk
