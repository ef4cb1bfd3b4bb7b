#include "platform/linux/bus.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace orvanta::platform::linux::bus {
namespace {

// Used when the environment names no system bus.
constexpr const char* kSystemSocket = "unix:path=/run/dbus/system_bus_socket";
constexpr const char* kDbusService = "org.freedesktop.DBus";
constexpr const char* kDbusPath = "/org/freedesktop/DBus";

// Follows symbolic links, and shows only that a socket file exists, not that anything listens on
// it.
bool is_socket(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Cancels an operation that is still running when its time is up.
class Deadline {
 public:
  explicit Deadline(milliseconds limit) : cancellable_(g_cancellable_new()) {
    try {
      thread_ = std::thread([this, limit] { wait(limit); });
    } catch (const std::system_error&) {
      // Without a thread the operation runs unbounded, as GLib itself would run it.
    }
  }
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    cv_.notify_all();
    // Joined before the cancellable is released, because the thread may still be using it. Setting
    // finished_ wakes the thread, so a quick operation does not wait out the limit.
    if (thread_.joinable()) thread_.join();
    g_object_unref(cancellable_);
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  GCancellable* cancellable() const { return cancellable_; }

 private:
  void wait(milliseconds limit) {
    // Signals are the shell's to handle, whenever this thread was started.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::unique_lock lock(mutex_);
    // The predicate covers early wakeups and an operation that finished before the wait began;
    // false means the time really ran out.
    if (!cv_.wait_for(lock, limit, [this] { return finished_; })) g_cancellable_cancel(cancellable_);
  }
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::thread thread_;
};

int timeout_ms(milliseconds timeout) {
  return static_cast<int>(timeout.count());
}

GDBusConnection* connection_of(const Connection& c) {
  return c.get();
}

}  // namespace

const char* name(Kind kind) {
  return kind == Kind::System ? "system bus" : "session bus";
}

// The environment comes first. A session bus is otherwise looked for in the runtime directory:
// /run/user/1000 gives unix:path=/run/user/1000/bus if that is a socket. nullopt means there is no
// session bus to try, while the system bus always has an address.
std::optional<std::string> address(Kind kind, const EnvLookup& env) {
  const char* variable = kind == Kind::System ? "DBUS_SYSTEM_BUS_ADDRESS" : "DBUS_SESSION_BUS_ADDRESS";
  if (const char* a = env(variable); a && *a) return std::string(a);
  if (kind == Kind::System) return std::string(kSystemSocket);
  const char* runtime = env("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  if (!is_socket(socket)) return std::nullopt;
  return "unix:path=" + socket;
}

std::optional<std::string> address(Kind kind) {
  return address(kind, [](const char* v) { return std::getenv(v); });
}

// Takes ownership of the error and frees it, so callers must not touch it afterwards; null is
// accepted.
std::string error_text(GError* error) {
  if (!error) return "unknown error";
  std::string text;
  if (gchar* remote = g_dbus_error_get_remote_error(error)) {
    // Strips GLib's own prefix from the message before it is read, so the remote error name
    // appears once in the text.
    g_dbus_error_strip_remote_error(error);
    text = std::string(remote) + ": " + error->message;
    g_free(remote);
  } else {
    text = error->message;
  }
  g_error_free(error);
  return text;
}

std::expected<Connection, std::string> connect(Kind kind) {
  auto where = address(kind);
  if (!where) return std::unexpected(std::string("no ") + name(kind) + " in this session");
  // Lives until the function returns, so its thread watches the whole connection attempt,
  // authentication included.
  Deadline deadline(kConnectTimeout);
  GError* error = nullptr;
  // The message bus flag makes GLib register with the bus daemon, without which the bus would not
  // route calls.
  auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
  GDBusConnection* c =
      g_dbus_connection_new_for_address_sync(where->c_str(), flags, nullptr, deadline.cancellable(), &error);
  if (!c) return std::unexpected(std::string(name(kind)) + ": " + error_text(error));
  // With exit-on-close on, GLib would end the process when the bus goes away; here the loss is
  // noticed by Buses::get, which reconnects.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c, GObjectUnref{});
}

std::expected<Connection, std::string> Buses::get(Kind kind) {
  std::function<void(Kind, const Connection&)> hook;
  Connection made;
  {
    // Connecting happens under the lock, so two callers never make two connections; it is bounded by
    // kConnectTimeout.
    std::lock_guard lock(mutex_);
    Slot& slot = kind == Kind::System ? system_ : session_;
    if (slot.connection && !g_dbus_connection_is_closed(connection_of(slot.connection)))
      return slot.connection;
    auto now = std::chrono::steady_clock::now();
    if (slot.failed_at && now - *slot.failed_at < kReconnectPause) return std::unexpected(slot.failure);
    auto c = connect(kind);
    if (!c) {
      slot = Slot{nullptr, now, c.error()};
      return std::unexpected(c.error());
    }
    slot = Slot{*c, std::nullopt, {}};
    made = *c;
    hook = hook_;
  }
  if (hook) hook(kind, made);
  return made;
}

void Buses::on_new_connection(std::function<void(Kind, const Connection&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

// A floating args, fresh from g_variant_new, is consumed by the call and must not be released by
// the caller. A null reply_type accepts any reply; otherwise a reply of another type comes back as
// an error.
std::expected<Variant, std::string> call(GDBusConnection* c, const Target& to, const char* method,
                                         GVariant* args, const char* reply_type, milliseconds timeout) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, to.service, to.path.c_str(), to.interface, method, args,
                                                reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &error);
  if (!reply) return std::unexpected(error_text(error));
  return Variant(reply);
}

// Unlike in call, reply_type must not be null here.
std::expected<FdReply, std::string> call_with_fd(GDBusConnection* c, const Target& to, const char* method,
                                                 GVariant* args, const char* reply_type,
                                                 milliseconds timeout) {
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
      c, to.service, to.path.c_str(), to.interface, method, args, G_VARIANT_TYPE(reply_type),
      G_DBUS_CALL_FLAGS_NONE, timeout_ms(timeout), nullptr, &fds, nullptr, &error);
  if (!reply) return std::unexpected(error_text(error));
  FdReply out{Variant(reply)};
  if (fds && g_unix_fd_list_get_length(fds) > 0) {
    // A duplicate, close-on-exec: no child the agent starts keeps the inhibitor alive.
    out.fd = g_unix_fd_list_get(fds, 0, &error);
    if (out.fd < 0) {
      g_object_unref(fds);
      return std::unexpected(error_text(error));
    }
  }
  // The descriptor is a duplicate, so it stays open when the list is released.
  if (fds) g_object_unref(fds);
  // Reached with a negative descriptor when the reply had no list or an empty one, which counts as
  // a failure even though the call itself succeeded.
  if (out.fd < 0) return std::unexpected(std::string(method) + ": the reply carried no descriptor");
  return out;
}

std::expected<Variant, std::string> get_property(GDBusConnection* c, const Target& of, const char* property,
                                                 milliseconds timeout) {
  // Properties are read through a separate interface on the same object, so the target's own
  // interface travels as an argument.
  auto reply = call(c, {of.service, of.path, "org.freedesktop.DBus.Properties"}, "Get",
                    g_variant_new("(ss)", of.interface, property), "(v)", timeout);
  if (!reply) return std::unexpected(reply.error());
  GVariant* inner = nullptr;
  // The reply wraps the value in a variant; inner is a new reference to the value itself, owned by
  // the returned Variant.
  g_variant_get(reply->get(), "(v)", &inner);
  return Variant(inner);
}

std::expected<bool, std::string> get_bool(GDBusConnection* c, const Target& of, const char* property) {
  auto v = get_property(c, of, property);
  if (!v) return std::unexpected(v.error());
  // GLib's getter must not be used on another type, so a mismatch becomes an error and is not
  // mistaken for false.
  if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_BOOLEAN))
    return std::unexpected(std::string(property) + " is not a boolean");
  return g_variant_get_boolean(v->get()) != FALSE;
}

std::expected<std::string, std::string> get_string(GDBusConnection* c, const Target& of,
                                                   const char* property) {
  auto v = get_property(c, of, property);
  if (!v) return std::unexpected(v.error());
  if (!g_variant_is_of_type(v->get(), G_VARIANT_TYPE_STRING))
    return std::unexpected(std::string(property) + " is not a string");
  // Copied, because the text belongs to the variant that is released on return.
  return std::string(g_variant_get_string(v->get(), nullptr));
}

// Lists the bus names once, then asks for the owner of each match: with prefix a.b. the name
// a.b.one is looked up and a.c.two is skipped. Each match costs one more round trip.
std::expected<std::vector<Owned>, std::string> names_with_prefix(GDBusConnection* c,
                                                                 const std::string& prefix) {
  Target dbus{kDbusService, kDbusPath, kDbusService};
  auto names = call(c, dbus, "ListNames", nullptr, "(as)");
  if (!names) return std::unexpected(names.error());
  std::vector<Owned> out;
  GVariantIter* iter = nullptr;
  const gchar* n = nullptr;
  g_variant_get(names->get(), "(as)", &iter);
  // n points into the names reply, which therefore has to stay alive throughout the loop.
  while (g_variant_iter_next(iter, "&s", &n)) {
    std::string bus_name(n);
    if (!bus_name.starts_with(prefix)) continue;
    auto owner = call(c, dbus, "GetNameOwner", g_variant_new("(s)", n), "(s)");
    // A name that went away between the two calls is simply not there.
    if (!owner) continue;
    const gchar* o = nullptr;
    g_variant_get(owner->get(), "(&s)", &o);
    out.push_back({bus_name, o});
  }
  g_variant_iter_free(iter);
  return out;
}

}  // namespace orvanta::platform::linux::bus
