#pragma once
// One diagnostic per line on standard error; no levels, no log file. Outside text in a line is escaped so it
// stays one line.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace orvanta {

void log_line(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// A secret the agent holds (device token, keys, bridge token): wherever it would appear in a line, the line
// says "[redacted]". The code never logs one on purpose; this is the net under outside text that might echo
// one back (an error page quoting a request).
void register_secret(std::string_view secret);

// Tests capture lines here instead of standard error; pass an empty function to restore it.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace orvanta
