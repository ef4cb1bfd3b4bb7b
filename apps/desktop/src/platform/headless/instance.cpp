#include "platform/headless/instance.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/files.h"

namespace orvanta::platform {
namespace {

constexpr const char* kLockFile = "agent.lock";
constexpr mode_t kLockMode = 0600;

// A lock of the open file (Linux): it conflicts with every other open of the file, also in this process,
// and closing another descriptor of the file does not drop it. Elsewhere a process's record lock.
#ifdef F_OFD_SETLK
constexpr int kSetLock = F_OFD_SETLK;
#else
constexpr int kSetLock = F_SETLK;
#endif
constexpr size_t kPidDigits = 24;

// The holder writes its pid into the file, as the kernel does not tell it for an open file's lock.
pid_t read_holder(int fd) {
  char text[kPidDigits] = {};
  ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  long pid = std::strtol(text, nullptr, 10);
  return pid > 0 ? static_cast<pid_t>(pid) : 0;
}

void write_holder(int fd) {
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
}

}  // namespace

std::expected<SessionLock, std::string> SessionLock::take(const std::filesystem::path& dir) {
  if (auto made = files::create_private_dir(dir); !made)
    return std::unexpected("cannot make " + dir.string() + ": " + made.error());
  const std::filesystem::path path = dir / kLockFile;
  // Never through a link someone left there.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + files::os_error(errno));
  SessionLock out;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, kSetLock, &lock) == 0) {
    write_holder(fd);
    out.fd_ = fd;
    return out;
  }
  int err = errno;
  if (err != EACCES && err != EAGAIN) {
    ::close(fd);
    return std::unexpected("cannot lock " + path.string() + ": " + files::os_error(err));
  }
  out.holder_ = read_holder(fd);
  ::close(fd);
  return out;
}

SessionLock::SessionLock(SessionLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), holder_(other.holder_) {}

SessionLock& SessionLock::operator=(SessionLock&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    holder_ = other.holder_;
  }
  return *this;
}

SessionLock::~SessionLock() {
  release();
}

// Closing the descriptor drops the lock.
void SessionLock::release() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

std::expected<void, std::string> ask_holder_to_show_settings(pid_t holder) {
  if (holder <= 0) return std::unexpected("the agent holding the session lock cannot be named");
  if (::kill(holder, SIGUSR1) != 0)
    return std::unexpected("cannot signal process " + std::to_string(holder) + ": " + files::os_error(errno));
  return {};
}

}  // namespace orvanta::platform
