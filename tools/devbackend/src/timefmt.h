#pragma once
// Times are kept as Unix milliseconds and shown the way the hosted backend shows timestamps.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::devbackend {

// UTC with milliseconds and "+00:00", e.g. 2026-12-15T09:00:00.000+00:00.
std::string rfc3339(int64_t unix_ms);

// As PostgreSQL writes a timestamptz in JSON in a UTC session: fraction trimmed of trailing zeros, none when
// whole, e.g. 2026-12-15T09:00:00+00:00 or 2026-12-15T09:00:00.12+00:00.
std::string pg_json_time(int64_t unix_ms);

// RFC 3339 date-time ("Z" or a numeric offset, optional fraction) to Unix milliseconds; nullopt when
// malformed.
std::optional<int64_t> parse_rfc3339(std::string_view text);

}  // namespace orvanta::devbackend
