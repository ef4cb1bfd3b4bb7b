#pragma once
// D-Bus through GIO's GDBus: the two buses found the standard way, one cached connection per bus, method
// calls and property reads that always carry a time-out. Connections are private (never GLib's shared
// singletons, which end the process when their bus goes away).
#include <gio/gio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sys/gobject_ptr.h"

namespace orvanta::platform::linux::bus {

using std::chrono::milliseconds;

enum class Kind { System, Session };

// One exchange with a remote object is never allowed to hold the agent longer than this.
inline constexpr milliseconds kCallTimeout{2000};
// Connecting and authenticating to a local bus takes milliseconds; a bus that takes longer is stuck.
inline constexpr milliseconds kConnectTimeout{2000};
// After a failed connection the bus is not tried again for a while, so probes asked every second stay cheap.
inline constexpr std::chrono::seconds kReconnectPause{2};

using Variant = GVariantPtr;
using Connection = std::shared_ptr<GDBusConnection>;

// The bus address from the environment: DBUS_SYSTEM_BUS_ADDRESS, else the system socket; for the session,
// DBUS_SESSION_BUS_ADDRESS, else the per-user socket in XDG_RUNTIME_DIR when there is one. Never a launcher.
using EnvLookup = std::function<const char*(const char*)>;
std::optional<std::string> address(Kind kind, const EnvLookup& env);
std::optional<std::string> address(Kind kind);

const char* name(Kind kind);

// A fresh connection to a bus, bounded by kConnectTimeout.
std::expected<Connection, std::string> connect(Kind kind);

// One connection per bus, made when first needed and made again after it closed.
class Buses {
 public:
  std::expected<Connection, std::string> get(Kind kind);
  // Called (on the caller's thread) with every new connection, to subscribe to its signals.
  void on_new_connection(std::function<void(Kind, const Connection&)> hook);

 private:
  struct Slot {
    Connection connection;
    std::optional<std::chrono::steady_clock::time_point> failed_at;
    std::string failure;
  };
  std::mutex mutex_;
  Slot system_;
  Slot session_;
  std::function<void(Kind, const Connection&)> hook_;
};

// A signal subscription, ended when this goes.
class Subscription {
 public:
  Subscription(Connection c, guint id) : connection_(std::move(c)), id_(id) {}
  Subscription(Subscription&& other) noexcept
      : connection_(std::move(other.connection_)), id_(std::exchange(other.id_, 0)) {}
  Subscription& operator=(Subscription&& other) noexcept {
    std::swap(connection_, other.connection_);
    std::swap(id_, other.id_);
    return *this;
  }
  ~Subscription() {
    if (connection_ && id_ != 0) g_dbus_connection_signal_unsubscribe(connection_.get(), id_);
  }
  // A closed connection delivers nothing more: its subscriptions can go.
  bool stale() const { return !connection_ || g_dbus_connection_is_closed(connection_.get()); }

 private:
  Connection connection_;
  guint id_;
};

struct Target {
  const char* service;
  std::string path;
  const char* interface;
};

// The error's text for a log line or an outcome: the remote error name, when there is one, and its message.
std::string error_text(GError* error);

// Calls a method; args is a floating or owned tuple (consumed), nullptr for none. The reply is a tuple.
std::expected<Variant, std::string> call(GDBusConnection* c, const Target& to, const char* method,
                                         GVariant* args, const char* reply_type,
                                         milliseconds timeout = kCallTimeout);

// A method whose reply carries one file descriptor (an inhibitor); the descriptor is close-on-exec.
struct FdReply {
  Variant body;
  int fd = -1;
};
std::expected<FdReply, std::string> call_with_fd(GDBusConnection* c, const Target& to, const char* method,
                                                 GVariant* args, const char* reply_type,
                                                 milliseconds timeout = kCallTimeout);

// org.freedesktop.DBus.Properties.Get: the value inside the variant.
std::expected<Variant, std::string> get_property(GDBusConnection* c, const Target& of, const char* property,
                                                 milliseconds timeout = kCallTimeout);
std::expected<bool, std::string> get_bool(GDBusConnection* c, const Target& of, const char* property);
std::expected<std::string, std::string> get_string(GDBusConnection* c, const Target& of,
                                                   const char* property);

// Names on the bus that start with prefix, with the unique name that owns each.
struct Owned {
  std::string name;
  std::string owner;
};
std::expected<std::vector<Owned>, std::string> names_with_prefix(GDBusConnection* c,
                                                                 const std::string& prefix);

}  // namespace orvanta::platform::linux::bus
