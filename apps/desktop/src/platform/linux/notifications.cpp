// Notifications on Linux go to the freedesktop notification service over the D-Bus session bus. libdbus is
// loaded at run time, so the agent neither links it nor needs its headers; without a bus or a service the
// banner becomes one line on standard error.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "log.h"
#include "platform/dynlib.h"
#include "platform/linux/notifications.h"
#include "text.h"

namespace orvanta::platform::linux {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kObjectPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 2000;
constexpr int kAuthorized = 2;
constexpr int kNotDetermined = 0;

// libdbus's public ABI, declared here because its headers are not a build dependency.
struct DBusConnection;
struct DBusMessage;
struct DBusError {
  const char* name;
  const char* message;
  unsigned int flags;
  void* padding;
};
// Opaque iterator; larger and at least as aligned as libdbus's own 72-byte record.
struct DBusMessageIter {
  alignas(void*) unsigned char bytes[128];
};
using dbus_bool_t = uint32_t;
constexpr int kTypeString = 's';
constexpr int kTypeUint32 = 'u';
constexpr int kTypeInt32 = 'i';
constexpr int kTypeArray = 'a';

struct DBusApi {
  platform::DynLib lib;
  void (*error_init)(DBusError*);
  void (*error_free)(DBusError*);
  DBusConnection* (*open_private)(const char*, DBusError*);
  dbus_bool_t (*bus_register)(DBusConnection*, DBusError*);
  void (*close)(DBusConnection*);
  void (*unref)(DBusConnection*);
  DBusMessage* (*new_method_call)(const char*, const char*, const char*, const char*);
  void (*message_unref)(DBusMessage*);
  void (*iter_init_append)(DBusMessage*, DBusMessageIter*);
  dbus_bool_t (*append_basic)(DBusMessageIter*, int, const void*);
  dbus_bool_t (*open_container)(DBusMessageIter*, int, const char*, DBusMessageIter*);
  dbus_bool_t (*close_container)(DBusMessageIter*, DBusMessageIter*);
  DBusMessage* (*send_blocking)(DBusConnection*, DBusMessage*, int, DBusError*);
};

template <class Fn>
bool bind(const platform::DynLib& lib, const char* name, Fn& out) {
  auto sym = lib.symbol(name);
  if (!sym) return false;
  out = reinterpret_cast<Fn>(*sym);
  return true;
}

std::unique_ptr<DBusApi> load_api(const std::string& library) {
  auto lib = platform::DynLib::open(library);
  if (!lib) return nullptr;
  auto api = std::make_unique<DBusApi>(DBusApi{std::move(*lib)});
  const platform::DynLib& l = api->lib;
  bool ok = bind(l, "dbus_error_init", api->error_init) && bind(l, "dbus_error_free", api->error_free) &&
            bind(l, "dbus_connection_open_private", api->open_private) &&
            bind(l, "dbus_bus_register", api->bus_register) && bind(l, "dbus_connection_close", api->close) &&
            bind(l, "dbus_connection_unref", api->unref) &&
            bind(l, "dbus_message_new_method_call", api->new_method_call) &&
            bind(l, "dbus_message_unref", api->message_unref) &&
            bind(l, "dbus_message_iter_init_append", api->iter_init_append) &&
            bind(l, "dbus_message_iter_append_basic", api->append_basic) &&
            bind(l, "dbus_message_iter_open_container", api->open_container) &&
            bind(l, "dbus_message_iter_close_container", api->close_container) &&
            bind(l, "dbus_connection_send_with_reply_and_block", api->send_blocking);
  return ok ? std::move(api) : nullptr;
}

// Loaded once per library name and kept for the life of the process: libdbus keeps process-wide state
// that must not be unloaded under it, not even by static destructors at exit (its buffers would be left
// without an owner). Hence a table that is never destroyed.
const DBusApi* api_for(const std::string& library) {
  static std::mutex mutex;
  static auto* loaded = new std::map<std::string, std::unique_ptr<DBusApi>>();
  std::lock_guard lock(mutex);
  auto it = loaded->find(library);
  if (it == loaded->end()) it = loaded->emplace(library, load_api(library)).first;
  return it->second.get();
}

// The session bus named by the environment, else the per-user bus socket. Never libdbus's own lookup,
// which may try to launch a bus where there is none.
std::optional<std::string> session_bus_address() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return std::string(a);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return std::nullopt;
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  return "unix:path=" + socket;
}

// libdbus aborts the process on strings that are not UTF-8, and an embedded NUL would cut a string short.
std::string valid_utf8(const std::string& s) {
  std::string out = text::utf8_lossy(s);
  std::erase(out, '\0');
  return out;
}

// One private connection for one exchange; closed when it goes out of scope.
class Bus {
 public:
  static std::unique_ptr<Bus> connect(const std::string& library) {
    const DBusApi* api = api_for(library);
    auto address = session_bus_address();
    if (!api || !address) return nullptr;
    DBusError err;
    api->error_init(&err);
    DBusConnection* conn = api->open_private(address->c_str(), &err);
    if (conn && !api->bus_register(conn, &err)) {
      api->close(conn);
      api->unref(conn);
      conn = nullptr;
    }
    api->error_free(&err);
    return conn ? std::unique_ptr<Bus>(new Bus(api, conn)) : nullptr;
  }
  ~Bus() {
    api_->close(conn_);
    api_->unref(conn_);
  }
  const DBusApi& api() const { return *api_; }
  DBusMessage* method_call(const char* method) const {
    return api_->new_method_call(kService, kObjectPath, kService, method);
  }
  // Sends msg (and releases it); true when the service answered without an error.
  bool call(DBusMessage* msg) const {
    DBusError err;
    api_->error_init(&err);
    DBusMessage* reply = api_->send_blocking(conn_, msg, kCallTimeoutMs, &err);
    api_->message_unref(msg);
    if (reply) api_->message_unref(reply);
    api_->error_free(&err);
    return reply != nullptr;
  }

 private:
  Bus(const DBusApi* api, DBusConnection* conn) : api_(api), conn_(conn) {}
  const DBusApi* api_;
  DBusConnection* conn_;
};

bool service_reachable(const Bus& bus) {
  DBusMessage* msg = bus.method_call("GetCapabilities");
  return msg && bus.call(msg);
}

bool append_string(const DBusApi& api, DBusMessageIter& it, const std::string& s) {
  const char* p = s.c_str();
  return api.append_basic(&it, kTypeString, &p);
}

bool append_empty(const DBusApi& api, DBusMessageIter& it, const char* signature) {
  DBusMessageIter sub{};
  return api.open_container(&it, kTypeArray, signature, &sub) && api.close_container(&it, &sub);
}

// Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout).
bool append_notify_args(const DBusApi& api, DBusMessage* msg, const std::string& title,
                        const std::string& body) {
  DBusMessageIter it{};
  api.iter_init_append(msg, &it);
  uint32_t replaces_id = 0;  // a new banner every time
  int32_t expire_timeout = -1;
  return append_string(api, it, "Orvanta") && api.append_basic(&it, kTypeUint32, &replaces_id) &&
         append_string(api, it, "") && append_string(api, it, valid_utf8(title)) &&
         append_string(api, it, valid_utf8(body)) && append_empty(api, it, "s") &&
         append_empty(api, it, "{sv}") && api.append_basic(&it, kTypeInt32, &expire_timeout);
}

bool notify(const Bus& bus, const std::string& title, const std::string& body) {
  DBusMessage* msg = bus.method_call("Notify");
  if (!msg) return false;
  if (!append_notify_args(bus.api(), msg, title, body)) {
    bus.api().message_unref(msg);
    return false;
  }
  return bus.call(msg);
}

}  // namespace

// A reachable notification service is as close as Linux comes to a granted permission: it shows what it is
// sent. Without one the state stays not determined, since nothing has refused anything.
void notification_request_authorization(const std::string& library, std::function<void(bool, bool)> done) {
  auto bus = Bus::connect(library);
  bool granted = bus && service_reachable(*bus);
  done(granted, bus && !granted);
}

void notification_settings(const std::string& library, std::function<void(int)> done) {
  auto bus = Bus::connect(library);
  done(bus && service_reachable(*bus) ? kAuthorized : kNotDetermined);
}

void notification_add(const std::string& library, const std::string& title, const std::string& body,
                      std::function<void(bool)> done) {
  auto bus = Bus::connect(library);
  if (bus && notify(*bus, title, body)) return done(false);
  logf("notification: {} — {}", title, body);
  // With a bus but no answer from the service, the banner was lost: the caller reports that.
  done(bus != nullptr);
}

}  // namespace orvanta::platform::linux
