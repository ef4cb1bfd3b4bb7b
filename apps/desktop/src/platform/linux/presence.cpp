#include "platform/linux/presence.h"

namespace orvanta::platform::linux::presence {
namespace {

constexpr const char* kDbus = "org.freedesktop.DBus";
constexpr const char* kDbusPath = "/org/freedesktop/DBus";

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
                      gpointer user_data) {
  static_cast<Watch*>(user_data)->changed();
}

}  // namespace

void Watch::set_listener(std::function<void()> changed) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(changed);
}

std::vector<bus::Subscription> Watch::follow(const bus::Connection& c, std::span<const char* const> names) {
  std::vector<bus::Subscription> out;
  // The bus daemon matches arg0, the name, so only the watched names wake this process.
  for (const char* name : names) {
    guint id = g_dbus_connection_signal_subscribe(c.get(), kDbus, kDbus, "NameOwnerChanged", kDbusPath, name,
                                                  G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, this, nullptr);
    out.emplace_back(c, id);
  }
  return out;
}

void Watch::changed() {
  std::function<void()> listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener();
}

}  // namespace orvanta::platform::linux::presence
