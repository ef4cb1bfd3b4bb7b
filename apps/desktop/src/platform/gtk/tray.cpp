#include "platform/gtk/tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "files.h"
#include "log.h"
#include "platform/gtk/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kIndicatorId = "com.orvanta.desktop";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kMenuPath = "/com/orvanta/desktop/Menu";
constexpr const char* kItemIdKey = "orvanta-item-id";
// Panels size the label from this text, so a countdown that grows does not push its neighbours around.
constexpr const char* kLabelGuide = "🔴 00:00:00";
constexpr uint64_t kFnvOffset = 14695981039346656037ull;
constexpr uint64_t kFnvPrime = 1099511628211ull;
constexpr uint8_t kWhite = 255;
constexpr int kBitsPerSample = 8;
constexpr int kBytesPerPixel = 4;

// An indicator without the XEmbed fallback. Where no StatusNotifierWatcher runs, libayatana-appindicator
// would otherwise make a GtkStatusIcon, and the code that keeps that icon current walks past the end of the
// icon theme's search path once a theme path is set (0.5.9x), which our icons need. The agent says the tray
// is missing and goes on without it; the indicator registers by itself when a watcher appears.
struct OrvantaTrayIndicator {
  AppIndicator parent;
};
struct OrvantaTrayIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(OrvantaTrayIndicator, orvanta_tray_indicator, APP_INDICATOR_TYPE)

GtkStatusIcon* no_fallback(AppIndicator*) {
  return nullptr;
}
void no_unfallback(AppIndicator*, GtkStatusIcon*) {}

void orvanta_tray_indicator_class_init(OrvantaTrayIndicatorClass* klass) {
  klass->parent_class.fallback = no_fallback;
  klass->parent_class.unfallback = no_unfallback;
}
void orvanta_tray_indicator_init(OrvantaTrayIndicator*) {}

AppIndicator* new_indicator(const std::string& icon_name, DbusmenuServer* menu_server) {
  return APP_INDICATOR(g_object_new(orvanta_tray_indicator_get_type(), "id", kIndicatorId, "category",
                                    "ApplicationStatus", "icon-name", icon_name.c_str(), "dbus-menu-server",
                                    menu_server, nullptr));
}

// A click in the panel's menu ("Event" "clicked" over dbusmenu).
void on_item_activated(DbusmenuMenuitem* item, guint, gpointer data) {
  auto* on_click = static_cast<std::function<void(const std::string&)>*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && *on_click) (*on_click)(id);
}

DbusmenuMenuitem* new_menu_item(const MenuEntry& entry, std::function<void(const std::string&)>* on_click) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (entry.separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    return item;
  }
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, entry.text.c_str());
  dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, entry.enabled);
  g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
  g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(on_item_activated), on_click);
  return item;
}

bool same_shape(const std::vector<Tray::MenuItem>& shown, const std::vector<MenuEntry>& wanted) {
  if (shown.size() != wanted.size()) return false;
  for (size_t i = 0; i < shown.size(); ++i) {
    if (shown[i].entry.id != wanted[i].id || shown[i].entry.separator != wanted[i].separator) return false;
  }
  return true;
}

Status write_png(const Image& image, const std::filesystem::path& path) {
  if (image.width == 0 || image.height == 0 || image.rgba.size() != size_t{image.width} * image.height * 4)
    return std::unexpected("tray image has no pixels");
  GObjectPtr<GdkPixbuf> pixbuf(gdk_pixbuf_new_from_data(
      image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, kBitsPerSample, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width) * kBytesPerPixel, nullptr, nullptr));
  // Written beside the target and renamed over it, so the panel never reads half a file.
  std::filesystem::path partial = path;
  partial += ".partial";
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(pixbuf.get(), partial.c_str(), "png", &raw, nullptr)) {
    GErrorPtr error(raw);
    return std::unexpected(fmt::format("cannot write {}: {}", partial.string(), error->message));
  }
  std::error_code ec;
  std::filesystem::rename(partial, path, ec);
  if (ec) return std::unexpected(fmt::format("cannot rename {}: {}", partial.string(), ec.message()));
  return {};
}

void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) {}

void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* said = static_cast<bool*>(data);
  if (*said) return;
  *said = true;
  logf(
      "tray: no StatusNotifierWatcher on the session bus; the tray icon shows when a panel provides one "
      "(Settings… and notifications work without it)");
}

}  // namespace

Image tinted(const Image& image, bool is_template, bool dark) {
  if (!is_template) return image;
  Image out = image;
  uint8_t shade = dark ? kWhite : 0;
  for (size_t i = 0; i + 3 < out.rgba.size(); i += 4) {
    out.rgba[i] = out.rgba[i + 1] = out.rgba[i + 2] = shade;
  }
  return out;
}

std::string icon_name_for(const Image& image) {
  uint64_t h = kFnvOffset;
  auto mix = [&h](uint8_t byte) { h = (h ^ byte) * kFnvPrime; };
  for (uint32_t v : {image.width, image.height})
    for (int shift = 0; shift < 32; shift += 8) mix(static_cast<uint8_t>(v >> shift));
  for (uint8_t byte : image.rgba) mix(byte);
  return fmt::format("orvanta-tray-{:016x}", h);
}

Tray::Tray(TrayConfig config) : config_(std::move(config)) {
  watch_for_watcher();
}

Tray::~Tray() {
  if (watch_id_) g_bus_unwatch_name(watch_id_);
  if (indicator_) g_object_unref(indicator_);
  if (menu_server_) g_object_unref(menu_server_);
}

// One log line when the session has no StatusNotifierWatcher; the indicator registers by itself when a
// watcher appears later.
void Tray::watch_for_watcher() {
  watch_id_ = g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                               on_watcher_appeared, on_watcher_vanished, &said_no_watcher_, nullptr);
}

Status Tray::show(const TrayModel& model) {
  // A new icon that cannot be written leaves the old one; texts and menu still follow the model.
  Status shown = show_image(model.image, model.image_is_template, model.tooltip);
  if (!indicator_) return shown;
  if (model.tooltip != title_) {
    title_ = model.tooltip;
    // The item's Title: hosts that show a tooltip for an indicator show this text.
    app_indicator_set_title(indicator_, title_.c_str());
  }
  std::string label = model.title.value_or("");
  if (label != label_) {
    label_ = label;
    app_indicator_set_label(indicator_, label_.c_str(), kLabelGuide);
  }
  show_menu(model.menu);
  return shown;
}

void Tray::appearance_changed() {
  if (!indicator_ || !last_template_) return;
  if (auto shown = show_image(last_image_, true, title_); !shown)
    logf("tray: cannot show the tray icon: {} (non-fatal)", shown.error());
}

Status Tray::show_image(const Image& image, bool is_template, const std::string& description) {
  Image shown = tinted(image, is_template, config_.dark && config_.dark());
  std::string name = icon_name_for(shown);
  last_image_ = image;
  last_template_ = is_template;
  if (name == icon_name_) return {};
  if (auto made = files::create_dir_all(config_.icon_dir, 0700); !made) return made;
  if (auto written = write_png(shown, config_.icon_dir / (name + ".png")); !written) return written;
  if (!indicator_) {
    menu_server_ = dbusmenu_server_new(kMenuPath);
    indicator_ = new_indicator(name, menu_server_);
    app_indicator_set_icon_theme_path(indicator_, config_.icon_dir.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), description.c_str());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    app_indicator_set_icon_full(indicator_, name.c_str(), description.c_str());
  }
  // The panel may still be reading the icon before last; older ones are gone.
  if (!previous_icon_name_.empty() && previous_icon_name_ != name) {
    std::error_code ec;
    std::filesystem::remove(config_.icon_dir / (previous_icon_name_ + ".png"), ec);
  }
  previous_icon_name_ = icon_name_;
  icon_name_ = name;
  return {};
}

void Tray::show_menu(const std::vector<MenuEntry>& menu) {
  if (items_.empty() || !same_shape(items_, menu)) return rebuild_menu(menu);
  // Same items: change texts and enabled states in place, so the panel hears only what changed.
  for (size_t i = 0; i < menu.size(); ++i) {
    auto& shown = items_[i];
    if (shown.entry.separator) continue;
    if (shown.entry.text != menu[i].text)
      dbusmenu_menuitem_property_set(shown.item, DBUSMENU_MENUITEM_PROP_LABEL, menu[i].text.c_str());
    if (shown.entry.enabled != menu[i].enabled)
      dbusmenu_menuitem_property_set_bool(shown.item, DBUSMENU_MENUITEM_PROP_ENABLED, menu[i].enabled);
    shown.entry = menu[i];
  }
}

// A new root with new items; the server tells the panel the layout changed.
void Tray::rebuild_menu(const std::vector<MenuEntry>& menu) {
  GObjectPtr<DbusmenuMenuitem> root(dbusmenu_menuitem_new());
  std::vector<MenuItem> items;
  for (const auto& entry : menu) {
    GObjectPtr<DbusmenuMenuitem> item(new_menu_item(entry, &config_.on_click));
    dbusmenu_menuitem_child_append(root.get(), item.get());
    items.push_back({entry, item.get()});
  }
  dbusmenu_server_set_root(menu_server_, root.get());
  items_ = std::move(items);
}

}  // namespace orvanta::platform::gtk
