#include "platform/macos/instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"

namespace orvanta::platform::macos {
namespace {

// How long one exchange on an accepted connection may take before the first agent gives up on it.
constexpr std::chrono::milliseconds kExchangeTimeout{1'000};
constexpr int kBacklog = 4;
constexpr size_t kMaxRequestBytes = 64;

std::string error_text(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// macOS has neither SOCK_CLOEXEC nor pipe2: set after the fact, before any child could be spawned from this
// thread's point of view (the agent spawns only after start-up, and these are made first).
bool set_cloexec(int fd) {
  return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(timeout.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.size() >= sizeof addr.sun_path)
    return std::unexpected("the socket path is too long for a Unix socket (" + std::to_string(p.size()) +
                           " bytes)");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Reads until a newline, the size limit, the end or the time-out.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (line.size() < kMaxRequestBytes && ::read(fd, &c, 1) == 1) {
    line.push_back(c);
    if (c == '\n') break;
  }
  return line;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Asks the agent that holds the lock to show its settings window.
std::expected<void, std::string> hand_over(const std::filesystem::path& socket_path) {
  auto addr = socket_address(socket_path);
  if (!addr) return std::unexpected(addr.error());
  auto deadline = std::chrono::steady_clock::now() + kHandOverTimeout;
  std::string last_error;
  // The first agent may hold the lock a moment before it listens.
  while (true) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!fd) return std::unexpected(error_text("socket"));
    set_cloexec(fd.get());
    set_timeouts(fd.get(), kHandOverTimeout);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      if (!write_all(fd.get(), kShowSettingsRequest)) return std::unexpected(error_text("write"));
      std::string reply = read_line(fd.get());
      if (reply != kShownReply) return std::unexpected("the running agent gave no answer");
      return {};
    }
    last_error = error_text("connect");
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last_error);
    std::this_thread::sleep_for(kConnectRetry);
  }
}

}  // namespace

struct PrimaryInstance::Listener {
  Fd socket;
  Fd wake_read;
  Fd wake_write;
  std::filesystem::path path;
  std::function<void()> on_show;

  void serve() {
    pollfd fds[2] = {{socket.get(), POLLIN, 0}, {wake_read.get(), POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      Fd peer(::accept(socket.get(), nullptr, nullptr));
      if (!peer) continue;
      set_cloexec(peer.get());
      set_timeouts(peer.get(), kExchangeTimeout);
      if (read_line(peer.get()) != kShowSettingsRequest) continue;
      // Queued before the answer, so the later launch leaves only once the window is on its way.
      on_show();
      (void)write_all(peer.get(), kShownReply);
    }
  }
};

PrimaryInstance::~PrimaryInstance() {
  release();
}

void PrimaryInstance::release() {
  if (listener_) {
    std::error_code ec;
    std::filesystem::remove(listener_->path, ec);
    // The listening thread ends and closes its descriptors when it sees the wake-up.
    (void)write_all(listener_->wake_write.get(), "x");
    listener_.reset();
  }
  lock_.reset();
}

std::expected<InstanceClaim, std::string> InstanceClaim::claim(const std::filesystem::path& dir,
                                                               std::function<void()> on_show) {
  if (auto made = files::create_private_dir(dir); !made) return std::unexpected(made.error());
  Fd lock(::open((dir / kInstanceLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return std::unexpected(error_text("open the instance lock"));
  std::filesystem::path socket_path = dir / kInstanceSocketName;
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return std::unexpected(error_text("lock the instance lock"));
    if (auto handed = hand_over(socket_path); !handed)
      logf("startup: cannot reach the running agent: {} (non-fatal)", handed.error());
    return InstanceClaim{};
  }

  InstanceClaim claim;
  claim.primary.reset(new PrimaryInstance());
  claim.primary->lock_ = std::move(lock);
  auto listener = std::make_shared<PrimaryInstance::Listener>();
  listener->path = socket_path;
  listener->on_show = std::move(on_show);
  auto listened = [&]() -> std::expected<void, std::string> {
    auto addr = socket_address(socket_path);
    if (!addr) return std::unexpected(addr.error());
    listener->socket.reset(::socket(AF_UNIX, SOCK_STREAM, 0));
    if (!listener->socket || !set_cloexec(listener->socket.get()))
      return std::unexpected(error_text("socket"));
    // The lock is ours, so a socket file left here belongs to an agent that has ended.
    ::unlink(socket_path.c_str());
    if (::bind(listener->socket.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
      return std::unexpected(error_text("bind"));
    ::chmod(socket_path.c_str(), 0600);
    if (::listen(listener->socket.get(), kBacklog) != 0) return std::unexpected(error_text("listen"));
    int wake[2];
    if (::pipe(wake) != 0) return std::unexpected(error_text("pipe"));
    listener->wake_read.reset(wake[0]);
    listener->wake_write.reset(wake[1]);
    if (!set_cloexec(wake[0]) || !set_cloexec(wake[1])) return std::unexpected(error_text("pipe"));
    return {};
  }();
  if (!listened) {
    // Still the one agent; a later launch then only finds the lock taken and leaves.
    logf("startup: a later launch cannot reach this agent: {} (non-fatal)", listened.error());
    return claim;
  }
  claim.primary->listener_ = listener;
  std::thread([listener] { listener->serve(); }).detach();
  return claim;
}

}  // namespace orvanta::platform::macos
