#include "platform/macos/helper_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/macos/messages.h"
#include "platform/macos/objc.h"
#include "sys/dynlib.h"
#include "sys/process.h"

namespace orvanta::helper {
namespace {

// A write to a connection the daemon has closed must fail with an error, not end the agent with SIGPIPE.
#if defined(MSG_NOSIGNAL)
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;  // macOS: SO_NOSIGPIPE is set on the socket instead
#endif

constexpr std::string_view kUnavailableDetail = "SMAppService unavailable (requires macOS 13+).";

using text::trim;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::expected<void, std::string> set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
      return std::unexpected(files::os_error(errno));
  return {};
}

// A connected stream socket that child processes do not inherit, so that only the agent's own closing ends
// the daemon's connection.
std::expected<int, std::string> connect_socket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(files::os_error(ENAMETOOLONG));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
#if defined(SOCK_CLOEXEC)
  // Close-on-exec from birth: a child spawned by another thread in between must not inherit the lease.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(files::os_error(errno));
  bool ok = true;
#else
  // No SOCK_CLOEXEC here (macOS): the flag follows at once.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(files::os_error(errno));
  bool ok = ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
#endif
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  ok = ok && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) == 0;
#endif
  ok = ok && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  if (!ok) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(files::os_error(err));
  }
  return fd;
}

}  // namespace

std::string state_for_status(long status) {
  switch (status) {
    case 0:
      return "not_installed";
    case 1:
      return "installed";
    case 2:
      return "requires_approval";
    case 3:
      return "not_found";
    default:
      return "error";
  }
}

Connection::Connection(Connection&& other) noexcept
    : writer_(std::exchange(other.writer_, -1)),
      reader_(std::exchange(other.reader_, -1)),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this == &other) return *this;
  close();
  writer_ = std::exchange(other.writer_, -1);
  reader_ = std::exchange(other.reader_, -1);
  buffer_ = std::move(other.buffer_);
  begin_ = std::exchange(other.begin_, 0);
  end_ = std::exchange(other.end_, 0);
  return *this;
}

void Connection::close() {
  close_fd(reader_);
  close_fd(writer_);
}

std::expected<void, int> Connection::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(writer_, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> Connection::read_line() {
  std::string line;
  for (;;) {
    const auto first = buffer_.begin() + static_cast<std::ptrdiff_t>(begin_);
    const auto last = buffer_.begin() + static_cast<std::ptrdiff_t>(end_);
    const auto nl = std::find(first, last, '\n');
    if (nl != last) {
      line.append(first, nl + 1);
      begin_ = static_cast<std::size_t>(nl + 1 - buffer_.begin());
      return line;
    }
    line.append(first, last);
    begin_ = end_ = 0;
    const ssize_t n = ::read(reader_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(files::os_error(errno));
    if (n == 0) return line;
    end_ = static_cast<std::size_t>(n);
  }
}

std::expected<Connection, std::string> open_connection(const platform::macos::Paths& paths,
                                                       std::chrono::milliseconds timeout) {
  const std::string& path = paths.helper_socket;
  auto fd = connect_socket(path);
  if (!fd) return std::unexpected("helper not reachable (" + path + "): " + fd.error());
  int writer = *fd;
  if (auto set = set_timeouts(writer, timeout); !set) {
    close_fd(writer);
    return std::unexpected("helper socket timeout setup: " + set.error());
  }
  const int reader = ::fcntl(writer, F_DUPFD_CLOEXEC, 0);
  if (reader < 0) {
    const int err = errno;
    close_fd(writer);
    return std::unexpected("helper socket clone: " + files::os_error(err));
  }
  return Connection(writer, reader);
}

namespace {

// The daemon's reply is checked by this substring alone.
std::expected<void, std::string> judge_reply(std::string_view reply) {
  if (reply.find(R"("ok":true)") != std::string_view::npos) return {};
  return std::unexpected("helper rejected request: " + std::string(trim(reply)));
}

// A daemon that refuses the agent answers before reading anything and closes, so a write can fail when the
// refusal is already waiting; the refusal is then what happened.
std::optional<std::string> reply_left_behind(Connection& connection, int write_error) {
  if (write_error != EPIPE && write_error != ECONNRESET) return std::nullopt;
  auto line = connection.read_line();
  if (!line || trim(*line).empty()) return std::nullopt;
  return *line;
}

}  // namespace

std::expected<void, std::string> send_frame(Connection& connection, std::string_view frame) {
  auto written = connection.write_all(frame);
  if (written) written = connection.write_all("\n");
  if (!written) {
    if (auto refusal = reply_left_behind(connection, written.error())) return judge_reply(*refusal);
    return std::unexpected("helper write: " + files::os_error(written.error()));
  }
  auto reply = connection.read_line();
  if (!reply) return std::unexpected("helper read: " + reply.error());
  return judge_reply(*reply);
}

bool parse_disablesleep(std::string_view output) {
  // The key and the value tested are ASCII, so undecodable bytes elsewhere cannot change the answer.
  constexpr std::string_view key = "SleepDisabled";
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = trim(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.starts_with(key)) return trim(line.substr(key.size())).starts_with('1');
  }
  return false;
}

}  // namespace orvanta::helper

namespace orvanta::helper::imp {
namespace {

// The renewal thread: it alone uses the lease's connection and ends by closing it.
void renew_lease(Connection connection, std::shared_ptr<std::atomic<bool>> stop, LeaseTiming timing) {
  const auto polls = std::max<std::chrono::milliseconds::rep>(1, timing.renew_interval / timing.stop_poll);
  for (;;) {
    for (auto i = polls; i > 0 && !stop->load(); --i) std::this_thread::sleep_for(timing.stop_poll);
    if (stop->load()) break;
    if (auto pinged = send_frame(connection, kPingFrame); !pinged) {
      // The daemon restores sleep itself once this connection closes.
      logf("helper: lease ping failed, ending renewal: {}", pinged.error());
      return;
    }
  }
  (void)send_frame(connection, kDisableFrame);
}

}  // namespace

std::expected<LeaseHandle, std::string> start_lease(const platform::macos::Paths& paths) {
  return start_lease(paths, LeaseTiming{});
}

std::expected<LeaseHandle, std::string> start_lease(const platform::macos::Paths& paths,
                                                    const LeaseTiming& timing) {
  auto connection = open_connection(paths, timing.socket_timeout);
  if (!connection) return std::unexpected(connection.error());
  if (auto enabled = send_frame(*connection, kEnableFrame); !enabled) return std::unexpected(enabled.error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread renewal(renew_lease, std::move(*connection), stop, timing);
  return LeaseHandle(std::move(stop), std::move(renewal));
}

std::expected<void, std::string> disable_now(const platform::macos::Paths& paths) {
  auto connection = open_connection(paths);
  if (!connection) return std::unexpected(connection.error());
  return send_frame(*connection, kDisableFrame);
}

std::optional<bool> disablesleep_active(const platform::macos::Paths& paths) {
  auto ran = platform::run_capture(paths.pmset, {"-g"});
  if (!ran) return std::nullopt;
  return parse_disablesleep(ran->out);
}

}  // namespace orvanta::helper::imp

// The service manager's SMAppService is an Objective-C class, reached through the Objective-C runtime's C
// functions looked up at run time. Where the framework or the runtime is missing (macOS before 13, Linux)
// the class is missing and the operations give their unavailable results.
namespace orvanta::helper::imp {
namespace {

using platform::macos::objc::Id;
namespace objc = platform::macos::objc;
namespace msg = platform::macos::msg;

// The runtime, the framework kept loaded, and the autorelease pool of one operation.
struct DaemonService {
  objc::Runtime rt;
  platform::DynLib framework;
  std::optional<objc::Pool> pool;
  Id service = nullptr;
};

std::unique_ptr<DaemonService> daemon_service(const platform::macos::Paths& paths) {
  auto rt = objc::load(paths.objc_runtime);
  if (!rt) return nullptr;
  // Loading the framework makes its classes known to the runtime.
  auto framework = platform::DynLib::open(paths.service_management_framework);
  if (!framework) return nullptr;
  auto d = std::unique_ptr<DaemonService>(new DaemonService{std::move(*rt), std::move(*framework)});
  if (!d->rt.cls("SMAppService") || !d->rt.cls("NSString")) return nullptr;
  d->pool.emplace(d->rt);
  d->service = d->rt.call(msg::service_daemon, d->rt.string(std::string(kPlistName)));
  if (!d->service) return nullptr;
  return d;
}

// Calls registerAndReturnError: or unregisterAndReturnError:; the error's debug description on failure.
std::expected<void, std::string> call_with_error(const DaemonService& d,
                                                 const objc::Message<objc::Bool(Id*)>& method) {
  Id error = nullptr;
  if (d.rt.send(method, d.service, &error) != objc::kNo) return {};
  return std::unexpected(error ? d.rt.text(d.rt.send(msg::object_debug_description, error)) : std::string());
}

}  // namespace

HelperStatus status(const platform::macos::Paths& paths) {
  auto d = daemon_service(paths);
  if (!d) return HelperStatus{.state = "error", .detail = std::string(kUnavailableDetail)};
  return HelperStatus{.state = state_for_status(d->rt.send(msg::service_status, d->service))};
}

std::expected<void, std::string> install(const platform::macos::Paths& paths) {
  auto d = daemon_service(paths);
  if (!d) return std::unexpected(std::string(kUnavailableDetail));
  auto registered = call_with_error(*d, msg::service_register);
  if (!registered) {
    logf("helper: SMAppService register failed: {}", registered.error());
    return std::unexpected("Could not register the helper: " + registered.error());
  }
  logf("helper: SMAppService register ok ({})", kLabel);
  return {};
}

std::expected<void, std::string> uninstall(const platform::macos::Paths& paths) {
  // Best effort: a lid-closed setting the daemon still holds is switched off before it goes away.
  if (auto connection = open_connection(paths)) (void)send_frame(*connection, kDisableFrame);
  auto d = daemon_service(paths);
  if (!d) return std::unexpected("SMAppService unavailable.");
  auto unregistered = call_with_error(*d, msg::service_unregister);
  if (!unregistered) {
    logf("helper: SMAppService unregister failed: {}", unregistered.error());
    return std::unexpected("Could not remove the helper: " + unregistered.error());
  }
  log_line("helper: SMAppService unregister ok");
  return {};
}

}  // namespace orvanta::helper::imp
