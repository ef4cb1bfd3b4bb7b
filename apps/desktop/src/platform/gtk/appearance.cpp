#include "platform/gtk/appearance.h"

#include <gtk/gtk.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/gtk/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
constexpr const char* kPreferDarkProperty = "gtk-application-prefer-dark-theme";
// A portal that does not answer in this time is taken as absent; GTK's own preference stands.
constexpr int kPortalTimeoutMs = 2000;
// A variant inside a variant inside …: a well-formed answer has at most two boxes.
constexpr int kMaxVariantDepth = 4;

bool gtk_prefers_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean prefer = FALSE;
  g_object_get(settings, kPreferDarkProperty, &prefer, nullptr);
  return prefer;
}

bool theme_is_dark() {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gchar* raw = nullptr;
  g_object_get(settings, "gtk-theme-name", &raw, nullptr);
  GCharPtr name(raw);
  if (name && g_str_has_suffix(name.get(), "-dark")) return true;
  const char* forced = std::getenv("GTK_THEME");
  return forced && std::string_view(forced).ends_with(":dark");
}

void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  // Cancelled means the watch is gone; any other failure means no portal: GTK's preference stands.
  if (!reply) return;
  if (auto scheme = color_scheme_from(reply.get())) static_cast<AppearanceWatch*>(data)->apply(*scheme);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* raw_value = nullptr;
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw_value);
  GVariantPtr value(raw_value);
  if (std::strcmp(ns, kAppearanceNamespace) != 0 || std::strcmp(key, kColorSchemeKey) != 0) return;
  if (auto scheme = color_scheme_from(value.get())) static_cast<AppearanceWatch*>(data)->apply(*scheme);
}

}  // namespace

std::optional<ColorScheme> color_scheme_from(GVariant* value) {
  GVariantPtr current(value ? g_variant_ref(value) : nullptr);
  for (int depth = 0; current && depth < kMaxVariantDepth; ++depth) {
    if (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32)) {
      uint32_t v = g_variant_get_uint32(current.get());
      if (v > static_cast<uint32_t>(ColorScheme::PreferLight)) return ColorScheme::NoPreference;
      return static_cast<ColorScheme>(v);
    }
    if (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_VARIANT)) {
      current.reset(g_variant_get_variant(current.get()));
    } else if (g_variant_is_container(current.get()) && g_variant_n_children(current.get()) == 1) {
      current.reset(g_variant_get_child_value(current.get(), 0));
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

AppearanceWatch::AppearanceWatch(std::function<void()> on_change) : on_change_(std::move(on_change)) {
  gtk_default_dark_ = gtk_prefers_dark();
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus_) return;
  cancel_ = g_cancellable_new();
  // Any sender: the portal's unique name is not known yet, and a wrong colour scheme is harmless.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, cancel_, on_read, this);
}

AppearanceWatch::~AppearanceWatch() {
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

bool AppearanceWatch::dark() const {
  return gtk_prefers_dark() || theme_is_dark();
}

void AppearanceWatch::apply(ColorScheme scheme) {
  bool dark = scheme == ColorScheme::PreferDark || (scheme == ColorScheme::NoPreference && gtk_default_dark_);
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return;
  if (gtk_prefers_dark() == dark) return;
  g_object_set(settings, kPreferDarkProperty, dark ? TRUE : FALSE, nullptr);
  if (on_change_) on_change_();
}

}  // namespace orvanta::platform::gtk
