#pragma once
// Owning file descriptors, for the agent and the helper daemon alike.
#include <utility>

namespace orvanta {

// Closes fd and leaves errno as it was, so the error that made the caller give up survives the clean-up.
void close_keeping_errno(int fd);

// An open descriptor, closed when this goes (for a logind inhibitor, closing it is the release).
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held (keeping errno) and holds fd instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace orvanta
