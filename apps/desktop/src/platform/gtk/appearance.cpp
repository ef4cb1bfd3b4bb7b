/*
 * Decides whether the desktop wants a dark look and follows changes while running.
 * read_theme_sources() gathers the GTK_THEME variable, the GNOME settings and the settings.ini
 * files, and prefers_dark() ranks them. AppearanceWatch combines a fallback answer, supplied by
 * its creator, with the desktop portal's colour scheme, which wins when it states a preference.
 * Portal replies, portal signals and changes to the user's settings.ini all end in decide(), which
 * calls on_change_ only when the result flips.
 */
#include "platform/gtk/appearance.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "base/files.h"
#include "sys/gobject_ptr.h"

namespace orvanta::platform::gtk {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr const char* kAppearanceNamespace = "org.freedesktop.appearance";
constexpr const char* kColorSchemeKey = "color-scheme";
// A portal that does not answer in this time is taken as absent; GTK's own preference stands.
constexpr int kPortalTimeoutMs = 2000;
// A variant inside a variant inside …: a well-formed answer has at most two boxes.
constexpr int kMaxVariantDepth = 4;

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
constexpr const char* kGnomeThemeKey = "gtk-theme";
constexpr const char* kIniGroup = "Settings";
constexpr const char* kIniPreferDark = "gtk-application-prefer-dark-theme";
constexpr const char* kIniThemeName = "gtk-theme-name";
constexpr const char* kIniPath = "gtk-3.0/settings.ini";

// The length test comes first, as the pointer would otherwise start before the text.
bool ends_with_nocase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         g_ascii_strncasecmp(text.data() + text.size() - suffix.size(), suffix.data(), suffix.size()) == 0;
}

// "Adwaita-dark" is a dark theme; "Adwaita:dark" is Adwaita's dark variant (GTK_THEME's form).
bool dark_theme_name(std::string_view name) {
  return ends_with_nocase(name, "-dark") || ends_with_nocase(name, ":dark");
}

// A settings.ini's say: prefer-dark and the theme name, each only when the file sets it.
struct IniPreference {
  std::optional<bool> prefer_dark;
  std::optional<std::string> theme;
};

// Text that does not parse as a key file gives an empty preference, so it overrides nothing.
IniPreference read_ini(const std::string& text) {
  IniPreference out;
  GKeyFilePtr file(g_key_file_new());
  if (!g_key_file_load_from_data(file.get(), text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) return out;
  GError* raw = nullptr;
  gboolean prefer = g_key_file_get_boolean(file.get(), kIniGroup, kIniPreferDark, &raw);
  GErrorPtr error(raw);
  // g_key_file_get_boolean returns FALSE both for a stored false and for a missing key; only the
  // error tells them apart.
  if (!error) out.prefer_dark = prefer;
  GCharPtr theme(g_key_file_get_string(file.get(), kIniGroup, kIniThemeName, nullptr));
  if (theme) out.theme = theme.get();
  return out;
}

// Later texts override earlier ones, each setting on its own. If one file names "Adwaita-dark" and
// a later one sets only prefer-dark to false, the theme name survives and the result is still
// dark.
bool ini_prefers_dark(const std::vector<std::string>& texts) {
  IniPreference merged;
  for (const auto& text : texts) {
    IniPreference one = read_ini(text);
    if (one.prefer_dark) merged.prefer_dark = one.prefer_dark;
    if (one.theme) merged.theme = one.theme;
  }
  return merged.prefer_dark.value_or(false) || (merged.theme && dark_theme_name(*merged.theme));
}

// A string key's value as the user set it; nothing for a key the installed schema lacks or that keeps its
// default. GSettings aborts on a key its schema does not have, so the key is looked up first.
std::optional<std::string> user_string(GSettings* settings, GSettingsSchema* schema, const char* key) {
  if (!g_settings_schema_has_key(schema, key)) return std::nullopt;
  GSettingsSchemaKey* schema_key = g_settings_schema_get_key(schema, key);
  // g_variant_get_string below is valid for strings only, so the key's declared type is checked
  // first.
  bool is_string =
      g_variant_type_equal(g_settings_schema_key_get_value_type(schema_key), G_VARIANT_TYPE_STRING);
  g_settings_schema_key_unref(schema_key);
  if (!is_string) return std::nullopt;
  GVariantPtr value(g_settings_get_user_value(settings, key));
  if (!value) return std::nullopt;
  return std::string(g_variant_get_string(value.get(), nullptr));
}

// GSettings aborts on a schema that is not installed, so it is looked up first.
void read_gnome_interface(ThemeSources& sources) {
  GSettingsSchemaSource* installed = g_settings_schema_source_get_default();
  if (!installed) return;
  GSettingsSchema* schema = g_settings_schema_source_lookup(installed, kInterfaceSchema, TRUE);
  if (!schema) return;
  GObjectPtr<GSettings> settings(g_settings_new_full(schema, nullptr, nullptr));
  sources.color_scheme = user_string(settings.get(), schema, kColorSchemeKey);
  sources.gnome_theme = user_string(settings.get(), schema, kGnomeThemeKey);
  // The settings object holds its own reference to the schema, so this one can be released.
  g_settings_schema_unref(schema);
}

// GTK reads the system-wide files first and the user's last, each overriding the ones before.
void read_settings_ini(ThemeSources& sources) {
  std::vector<std::filesystem::path> paths = {std::filesystem::path("/usr/share") / kIniPath,
                                              std::filesystem::path("/etc") / kIniPath};
  const gchar* const* system_dirs = g_get_system_config_dirs();
  size_t count = system_dirs ? g_strv_length(const_cast<gchar**>(system_dirs)) : 0;
  // GLib lists the most important directory first, while here the last file wins, so the list is
  // walked backwards: "/a:/b" adds /b, then /a.
  for (size_t i = count; i > 0; --i) paths.push_back(std::filesystem::path(system_dirs[i - 1]) / kIniPath);
  paths.push_back(user_settings_ini());
  for (const auto& path : paths) {
    // Files that are missing or cannot be read are skipped.
    if (auto text = files::read_all(path)) sources.settings_ini.push_back(std::move(*text));
  }
}

// After a cancel, `data` may point to a destroyed watch, so it must not be touched until a reply
// is known to exist.
void on_read(GObject* source, GAsyncResult* result, gpointer data) {
  GError* raw = nullptr;
  GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
  GErrorPtr error(raw);
  // Cancelled means the watch is gone; any other failure means no portal: the fallback stands.
  if (!reply) return;
  if (auto scheme = color_scheme_from(reply.get())) static_cast<AppearanceWatch*>(data)->apply(*scheme);
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  // g_variant_get requires a value that fits its format string, so a signal of another shape is
  // dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* raw_value = nullptr;
  // The two strings are borrowed from `parameters` and must not be freed. The value is a new
  // reference, already out of its variant box, which GVariantPtr releases on the early return too.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &raw_value);
  GVariantPtr value(raw_value);
  if (std::strcmp(ns, kAppearanceNamespace) != 0 || std::strcmp(key, kColorSchemeKey) != 0) return;
  if (auto scheme = color_scheme_from(value.get())) static_cast<AppearanceWatch*>(data)->apply(*scheme);
}

void on_ini_changed(GFileMonitor*, GFile*, GFile*, GFileMonitorEvent event, gpointer data) {
  // A change of permissions or times alone leaves the contents as they were.
  if (event == G_FILE_MONITOR_EVENT_ATTRIBUTE_CHANGED) return;
  static_cast<AppearanceWatch*>(data)->settings_ini_changed();
}

}  // namespace

std::string user_settings_ini() {
  return (std::filesystem::path(g_get_user_config_dir()) / kIniPath).string();
}

// The first source with a say decides. GTK_THEME set to "Adwaita" gives light even if the colour
// scheme is "prefer-dark". Any other colour scheme value, or none, passes to the GNOME theme name,
// and settings.ini counts only when that is unset too.
bool prefers_dark(const ThemeSources& sources) {
  if (sources.gtk_theme_env && !sources.gtk_theme_env->empty())
    return dark_theme_name(*sources.gtk_theme_env);
  if (sources.color_scheme == "prefer-dark") return true;
  if (sources.color_scheme == "prefer-light") return false;
  if (sources.gnome_theme) return dark_theme_name(*sources.gnome_theme);
  return ini_prefers_dark(sources.settings_ini);
}

ThemeSources read_theme_sources() {
  ThemeSources sources;
  if (const char* forced = std::getenv("GTK_THEME")) sources.gtk_theme_env = forced;
  read_gnome_interface(sources);
  read_settings_ini(sources);
  return sources;
}

// Peels boxes until a number appears. A Read reply holding a variant inside a variant takes all
// four rounds: the tuple gives the outer variant, that gives the inner one, that gives the number,
// and the fourth round returns it. A null value, another type or deeper nesting gives nothing.
std::optional<ColorScheme> color_scheme_from(GVariant* value) {
  // Takes a reference of its own, so the caller's stays untouched while `current` moves inwards.
  GVariantPtr current(value ? g_variant_ref(value) : nullptr);
  for (int depth = 0; current && depth < kMaxVariantDepth; ++depth) {
    if (g_variant_is_of_type(current.get(), G_VARIANT_TYPE_UINT32)) {
      uint32_t v = g_variant_get_uint32(current.get());
      // Numbers beyond the last known scheme are read as no preference instead of being cast to a
      // value the enum lacks.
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

AppearanceWatch::AppearanceWatch(std::function<bool()> fallback, std::function<void()> on_change)
    : fallback_(std::move(fallback)), on_change_(std::move(on_change)) {
  // Both flags start from the fallback, so the watch has an answer before the portal replies and
  // on_change_ is not called during construction.
  fallback_dark_ = dark_ = fallback_ && fallback_();
  // The file may not exist yet: the monitor also tells when it appears.
  GObjectPtr<GFile> ini(g_file_new_for_path(user_settings_ini().c_str()));
  ini_monitor_ = g_file_monitor_file(ini.get(), G_FILE_MONITOR_WATCH_MOVES, nullptr, nullptr);
  if (ini_monitor_) g_signal_connect(ini_monitor_, "changed", G_CALLBACK(on_ini_changed), this);
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the watch still works from the fallback and the file monitor.
  if (!bus_) return;
  cancel_ = g_cancellable_new();
  // Any sender: the portal's unique name is not known yet, and a wrong colour scheme is harmless.
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, nullptr, kSettingsInterface, "SettingChanged", kPortalPath, kAppearanceNamespace,
      G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  // Asked only after subscribing, so a change made between the two steps is not lost. The reply
  // arrives later, in on_read.
  g_dbus_connection_call(bus_, kPortalName, kPortalPath, kSettingsInterface, "Read",
                         g_variant_new("(ss)", kAppearanceNamespace, kColorSchemeKey), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, kPortalTimeoutMs, cancel_, on_read, this);
}

// The callbacks hold a bare pointer to this object, so each source is silenced before its
// reference is dropped. Cancelling makes a pending Read finish without a reply, which on_read
// ignores.
AppearanceWatch::~AppearanceWatch() {
  if (ini_monitor_) {
    g_signal_handlers_disconnect_by_data(ini_monitor_, this);
    g_file_monitor_cancel(ini_monitor_);
    g_object_unref(ini_monitor_);
  }
  if (cancel_) {
    g_cancellable_cancel(cancel_);
    g_object_unref(cancel_);
  }
  if (bus_) {
    if (subscription_) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
}

void AppearanceWatch::apply(ColorScheme scheme) {
  portal_ = scheme;
  decide();
}

// Only the fallback is computed again; the portal's last word is kept and still ranks first.
void AppearanceWatch::settings_ini_changed() {
  fallback_dark_ = fallback_ && fallback_();
  decide();
}

void AppearanceWatch::decide() {
  // PreferDark gives dark and PreferLight gives light whatever the fallback says; with
  // NoPreference the fallback decides.
  bool dark = portal_ == ColorScheme::PreferDark || (portal_ != ColorScheme::PreferLight && fallback_dark_);
  if (dark == dark_) return;
  // Stored before the callback runs, so a nested decide() sees the new state and does not report
  // it twice.
  dark_ = dark;
  if (on_change_) on_change_();
}

}  // namespace orvanta::platform::gtk
