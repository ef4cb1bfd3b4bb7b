#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace orvanta::helperd {

inline constexpr std::string_view kLogPrefix = "orvanta-helper: ";

// Receives one complete log line: prefix, text and the final newline. Called from any thread.
using LogSink = std::function<void(std::string_view line)>;

// Writes each line to standard error with a single write, so lines from different threads do not interleave.
LogSink stderr_sink();

class Logger {
 public:
  explicit Logger(LogSink sink) : sink_(std::move(sink)) {}

  void line(std::string_view text) const;

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    line(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  LogSink sink_;
};

}  // namespace orvanta::helperd
