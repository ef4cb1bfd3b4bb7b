#include "platform/linux/appearance.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/text.h"

namespace orvanta::platform::linux::appearance {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kColorScheme = "color-scheme";

std::string lower(std::string_view s) {
  std::string out(s);
  // Taken as unsigned char because tolower is undefined for negative values, which bytes above 127
  // can be.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// No session bus, no reply in time and a value of the wrong type all give nullopt, which sends
// read on to the GTK files.
std::optional<Appearance> read_portal(bus::Buses& buses) {
  auto session = buses.get(bus::Kind::Session);
  if (!session) return std::nullopt;
  auto reply = bus::call(session->get(), {kPortal, kPortalPath, kSettings}, "Read",
                         g_variant_new("(ss)", kNamespace, kColorScheme), "(v)", kPortalTimeout);
  if (!reply) return std::nullopt;
  GVariant* value = g_variant_get_child_value(reply->get(), 0);
  auto a = from_color_scheme(value);
  g_variant_unref(value);
  return a;
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                        GVariant* parameters, gpointer data) {
  // g_variant_get needs a matching format, so a signal of another shape is dropped first.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two strings are borrowed from parameters; only value is a new reference to release.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (std::string_view(ns) == kNamespace && std::string_view(key) == kColorScheme) {
    if (auto a = from_color_scheme(value)) static_cast<Watch*>(data)->changed(*a);
  }
  g_variant_unref(value);
}

}  // namespace

// Unwraps one variant per call: a variant in a variant holding 1 takes two steps and gives Dark.
// Values 0 and 2 give Light, and anything but a uint32 gives nullopt.
std::optional<Appearance> from_color_scheme(GVariant* value) {
  if (!value) return std::nullopt;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(value);
    auto a = from_color_scheme(inner);
    g_variant_unref(inner);
    return a;
  }
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
  return g_variant_get_uint32(value) == kPreferDark ? Appearance::Dark : Appearance::Light;
}

Appearance from_gtk_settings(std::string_view ini) {
  bool dark = false;
  size_t pos = 0;
  while (pos < ini.size()) {
    size_t end = ini.find('\n', pos);
    // The last line may lack a newline; pos then moves past the end and stops the loop.
    if (end == std::string_view::npos) end = ini.size();
    std::string_view line = ini.substr(pos, end - pos);
    pos = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = lower(text::trim(line.substr(0, eq)));
    std::string value = lower(text::trim(line.substr(eq + 1)));
    if (key == "gtk-application-prefer-dark-theme" && (value == "true" || value == "1")) dark = true;
    // Either key is enough: a theme named Adwaita-dark is lowered to adwaita-dark and gives Dark,
    // even if the other key is 0.
    if (key == "gtk-theme-name" && (value.ends_with("-dark") || value.ends_with(":dark"))) dark = true;
  }
  return dark ? Appearance::Dark : Appearance::Light;
}

Appearance Watch::current(bus::Buses& buses) {
  {
    std::lock_guard lock(mutex_);
    if (value_ && read_at_ && std::chrono::steady_clock::now() - *read_at_ < kReread) return *value_;
  }
  // Read without the lock, so a slow portal does not block a change signal. The fallback is cached
  // as well, which spares later calls the portal's timeout.
  Appearance a = read(buses);
  std::lock_guard lock(mutex_);
  value_ = a;
  read_at_ = std::chrono::steady_clock::now();
  return a;
}

void Watch::changed(Appearance a) {
  std::lock_guard lock(mutex_);
  value_ = a;
  read_at_ = std::chrono::steady_clock::now();
}

Appearance Watch::read(bus::Buses& buses) {
  if (auto a = read_portal(buses)) return *a;
  for (const char* gtk : {"gtk-4.0", "gtk-3.0"}) {
    // The first file that can be read decides alone; the GTK 3 file counts only when the GTK 4 one
    // cannot be read.
    if (auto ini = files::read_all(config_home_ / gtk / "settings.ini")) return from_gtk_settings(*ini);
  }
  return Appearance::Light;
}

// The signal handler holds a bare pointer to this Watch, so the Watch must outlive the
// subscription.
bus::Subscription Watch::follow(const bus::Connection& c) {
  guint id =
      g_dbus_connection_signal_subscribe(c.get(), kPortal, kSettings, "SettingChanged", kPortalPath, nullptr,
                                         G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, this, nullptr);
  return bus::Subscription(c, id);
}

}  // namespace orvanta::platform::linux::appearance
