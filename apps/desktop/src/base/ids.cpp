#include "base/ids.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace orvanta::ids {
namespace {

// The kernel's own generator, at most this many bytes per request.
constexpr size_t kEntropyChunk = 256;

void fill_random(uint8_t* out, size_t n) {
  // A random source that cannot deliver is not something to paper over with a weaker one.
  for (size_t done = 0; done < n; done += kEntropyChunk) {
    size_t part = std::min(kEntropyChunk, n - done);
    if (::getentropy(out + done, part) != 0) throw std::runtime_error("random source unavailable");
  }
}

void append_hex(std::string& out, uint8_t byte) {
  static constexpr char digits[] = "0123456789abcdef";
  out.push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0x0f]);
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  fill_random(b.data(), b.size());
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  std::string text;
  text.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    append_hex(text, b[i]);
  }
  return text;
}

std::string random_hex(size_t bytes) {
  std::vector<uint8_t> b(bytes);
  fill_random(b.data(), b.size());
  std::string text;
  text.reserve(bytes * 2);
  for (uint8_t byte : b) append_hex(text, byte);
  return text;
}

}  // namespace orvanta::ids
