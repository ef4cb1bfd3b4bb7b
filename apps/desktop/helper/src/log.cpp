/*
 * Builds each log line whole before one call to the sink; the standard error sink resumes
 * interrupted and partial writes and gives up silently on other failures.
 */
#include "log.h"

#include <errno.h>
#include <unistd.h>

namespace orvanta::helperd {

LogSink stderr_sink() {
  return [](std::string_view line) {
    while (!line.empty()) {
      ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere else to report it
      // A short write leaves the tail for the next pass.
      line.remove_prefix(static_cast<size_t>(n));
    }
  };
}

void Logger::line(std::string_view text) const {
  std::string out;
  out.reserve(kLogPrefix.size() + text.size() + 1);
  out.append(kLogPrefix).append(text).push_back('\n');
  sink_(out);
}

}  // namespace orvanta::helperd
