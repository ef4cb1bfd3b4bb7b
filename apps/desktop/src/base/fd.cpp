#include "base/fd.h"

#include <unistd.h>

#include <cerrno>

namespace orvanta {

void close_keeping_errno(int fd) {
  const int saved = errno;
  // Not retried on EINTR: on Linux (and macOS without $NOCANCEL) the descriptor is gone either way, and a
  // second close could close a descriptor another thread has just been given.
  ::close(fd);
  errno = saved;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) close_keeping_errno(fd_);
  fd_ = fd;
}

}  // namespace orvanta
