#include "base/log.h"

#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace orvanta {
namespace {

// Shorter texts are not worth hiding and could match ordinary words.
constexpr size_t kShortestSecret = 8;
constexpr std::string_view kRedacted = "[redacted]";

std::mutex sink_mutex;
LogSink sink;
std::mutex secrets_mutex;
std::vector<std::string> secrets;

// A line stays one line: control characters and the Unicode line breaks (NEL, LS, PS) that outside text may
// carry are written as escapes, so no value can end a line or forge the next one.
std::string one_line(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size(); ++i) {
    auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else if (b == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x85) {
      out += "\\u0085";
      ++i;
    } else if (b == 0xe2 && i + 2 < line.size() && static_cast<unsigned char>(line[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(line[i + 2]) & 0xfe) == 0xa8) {
      out += static_cast<unsigned char>(line[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out.push_back(line[i]);
    }
  }
  return out;
}

void redact(std::string& line) {
  std::lock_guard lock(secrets_mutex);
  for (const auto& secret : secrets) {
    for (size_t at = line.find(secret); at != std::string::npos;
         at = line.find(secret, at + kRedacted.size()))
      line.replace(at, secret.size(), kRedacted);
  }
}

}  // namespace

void log_line(std::string_view line) {
  std::string text = one_line(line);
  redact(text);
  std::lock_guard lock(sink_mutex);
  if (sink) {
    sink(text);
    return;
  }
  // One write per line so lines from different threads never interleave.
  text.push_back('\n');
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void set_log_sink(LogSink new_sink) {
  std::lock_guard lock(sink_mutex);
  sink = std::move(new_sink);
}

void register_secret(std::string_view secret) {
  if (secret.size() < kShortestSecret) return;
  std::lock_guard lock(secrets_mutex);
  if (std::find(secrets.begin(), secrets.end(), secret) == secrets.end()) secrets.emplace_back(secret);
}

}  // namespace orvanta
