#include "log.h"

#include <unistd.h>

#include <mutex>
#include <string>

namespace orvanta {
namespace {
std::mutex sink_mutex;
LogSink sink;
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lock(sink_mutex);
  if (sink) {
    sink(line);
    return;
  }
  // One write per line so lines from different threads never interleave.
  std::string text(line);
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

}  // namespace orvanta
