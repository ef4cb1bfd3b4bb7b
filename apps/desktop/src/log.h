#pragma once
// One diagnostic per line on standard error; no levels, no log file.
#include <fmt/format.h>

#include <functional>
#include <string_view>

namespace orvanta {

void log_line(std::string_view line);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  log_line(fmt::format(format, std::forward<Args>(args)...));
}

// Tests capture lines here instead of standard error; pass an empty function to restore it.
using LogSink = std::function<void(std::string_view)>;
void set_log_sink(LogSink sink);

}  // namespace orvanta
