#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol.h"

namespace orvanta::helperd {

// Reads a connection one byte at a time through a buffer of kReadBufferBytes.
class FrameReader {
 public:
  static constexpr int kEnd = -1;

  explicit FrameReader(int fd) : fd_(fd) {}

  // Until clear_deadline(), a refill that would wait past `at` fails with `text`.
  void set_deadline(std::chrono::steady_clock::time_point at, std::string text);
  void clear_deadline() { deadline_.reset(); }

  // The next byte (0-255), kEnd at end of stream, or the read error.
  std::expected<int, std::string> next();

 private:
  int fd_;
  std::array<char, kReadBufferBytes> buffer_{};
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::string deadline_text_;
};

// Writes all bytes, retrying interrupted writes; false at the first other error (no SIGPIPE).
bool write_all(int fd, std::string_view bytes);

// One attempt at the refusal line that never blocks the caller: interrupted writes are retried, any other
// error ends it.
void send_refusal(int fd);

std::string error_text(int err);

}  // namespace orvanta::helperd
