#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::timefmt {

// UTC RFC 3339 with milliseconds and "Z", e.g. 2024-05-01T12:34:56.789Z (files).
std::string rfc3339_millis(std::chrono::system_clock::time_point t);

// UTC RFC 3339 with whole seconds and "Z", e.g. 2024-05-01T12:34:56Z.
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);

// UTC RFC 3339 with "+00:00" and as many fraction digits (3, 6 or 9) as needed, none when zero.
std::string rfc3339_offset(std::chrono::system_clock::time_point t);

// Parses RFC 3339 date-times ("Z" or a numeric offset, optional fraction); nullopt when malformed or
// outside the range of system_clock.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

// A parsed date-time as whole seconds since the epoch and the fraction of the next second: every year from
// 0000 to 9999 fits, where the clock's own unit (nanoseconds) reaches only 1678-2261.
struct Instant {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction{0};
};
std::optional<Instant> parse_rfc3339_instant(std::string_view text);

// Whole seconds from `at` to `now`, truncated toward zero, computed without overflow.
std::chrono::seconds whole_seconds_since(const Instant& at, std::chrono::system_clock::time_point now);

}  // namespace orvanta::timefmt
