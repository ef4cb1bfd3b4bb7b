#include "platform/gtk/tray.h"

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "files.h"
#include "log.h"
#include "platform/gtk/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kIndicatorId = "com.orvanta.desktop";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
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

AppIndicator* new_indicator(const std::string& icon_name) {
  return APP_INDICATOR(g_object_new(orvanta_tray_indicator_get_type(), "id", kIndicatorId, "category",
                                    "ApplicationStatus", "icon-name", icon_name.c_str(), nullptr));
}

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* on_click = static_cast<std::function<void(const std::string&)>*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  if (id && *on_click) (*on_click)(id);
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
  if (menu_) g_object_unref(menu_);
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
    indicator_ = new_indicator(name);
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
  if (!menu_ || !same_shape(items_, menu)) return rebuild_menu(menu);
  // Same items: change texts and enabled states in place, so dbusmenu sends only what changed.
  for (size_t i = 0; i < menu.size(); ++i) {
    auto& item = items_[i];
    if (item.entry.separator) continue;
    if (item.entry.text != menu[i].text)
      gtk_menu_item_set_label(GTK_MENU_ITEM(item.widget), menu[i].text.c_str());
    if (item.entry.enabled != menu[i].enabled) gtk_widget_set_sensitive(item.widget, menu[i].enabled);
    item.entry = menu[i];
  }
}

void Tray::rebuild_menu(const std::vector<MenuEntry>& menu) {
  GtkWidget* fresh = gtk_menu_new();
  g_object_ref_sink(fresh);
  std::vector<MenuItem> items;
  for (const auto& entry : menu) {
    GtkWidget* widget =
        entry.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(entry.text.c_str());
    if (!entry.separator) {
      gtk_widget_set_sensitive(widget, entry.enabled);
      g_object_set_data_full(G_OBJECT(widget), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(on_item_activate), &config_.on_click);
    }
    gtk_widget_show(widget);
    gtk_menu_shell_append(GTK_MENU_SHELL(fresh), widget);
    items.push_back({entry, widget});
  }
  app_indicator_set_menu(indicator_, GTK_MENU(fresh));
  if (menu_) g_object_unref(menu_);
  menu_ = fresh;
  items_ = std::move(items);
}

}  // namespace orvanta::platform::gtk
