/*
 * Reads a descriptor byte by byte through a buffer and sends whole strings on sockets.
 * FrameReader::next looks at the deadline only when its buffer is used up, so bytes already
 * received are still handed out after it has passed.
 */
#include "stream.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <system_error>

namespace orvanta::helperd {

namespace {

#if defined(MSG_NOSIGNAL)
constexpr int kNoSignal = MSG_NOSIGNAL;
#else
constexpr int kNoSignal = 0;  // macOS: SO_NOSIGPIPE is set on each accepted socket instead
#endif

bool send_all(int fd, std::string_view bytes, int flags) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), flags | kNoSignal);
    // Nothing was sent when a signal interrupts, so the same bytes are tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string error_text(int err) {
  return std::system_category().message(err);
}

void FrameReader::set_deadline(std::chrono::steady_clock::time_point at, std::string text) {
  deadline_ = at;
  deadline_text_ = std::move(text);
}

std::expected<int, std::string> FrameReader::next() {
  if (pos_ == len_) {
    if (deadline_) {
      for (;;) {
        // Rounding up turns 0.4 ms left into a 1 ms poll; rounding down would report the deadline
        // early.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(deadline_text_);
        pollfd p{fd_, POLLIN, 0};
        // The cap keeps the value within int; a longer wait just goes round again.
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return std::unexpected(error_text(errno));
      }
    }
    ssize_t n;
    do {
      n = ::read(fd_, buffer_.data(), buffer_.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(error_text(errno));
    if (n == 0) return kEnd;
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
  // Through unsigned char, byte FF is returned as 255, not as a negative number.
  return static_cast<unsigned char>(buffer_[pos_++]);
}

bool write_all(int fd, std::string_view bytes) {
  return send_all(fd, bytes, 0);
}

void send_refusal(int fd) {
  // A full send buffer makes this give up instead of blocking the caller.
  send_all(fd, kRefusal, MSG_DONTWAIT);
}

}  // namespace orvanta::helperd
