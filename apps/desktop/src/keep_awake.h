#pragma once
// Keep-awake sessions: caffeinate tied to the agent's life, optionally with the lid-closed lease.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app.h"

namespace orvanta {

std::expected<void, std::string> start_keep_awake_for(const AppHandle& app, uint64_t secs, bool lid_closed);
void stop_keep_awake(const AppHandle& app);

// The running session's end as RFC 3339 with a numeric offset, while it has not yet ended.
std::optional<std::string> keep_awake_until_rfc3339(const AppHandle& app);
// Whether a running session holds the helper's lid-closed lease.
bool keep_awake_lid_closed(const AppHandle& app);

// Whole seconds a session ran, truncated toward zero and never negative.
uint64_t session_elapsed_secs(WallTime started_at, WallTime now);

}  // namespace orvanta
