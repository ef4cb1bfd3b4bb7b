#pragma once
// Keep-awake sessions: caffeinate tied to the agent's life, optionally with the lid-closed lease.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app.h"

namespace orvanta {

// Longest session; longer requests are cut to it.
inline constexpr uint64_t kMaxKeepAwakeSecs = 86'400;

// Replaces any running session. Errors: "caffeinate_spawn: {error}", "lid_helper: {error}"; after an error
// no session runs.
std::expected<void, std::string> start_keep_awake_for(const AppHandle& app, uint64_t secs, bool lid_closed);
void stop_keep_awake(const AppHandle& app);

// The running session's end as RFC 3339 with a numeric offset, while it has not yet ended.
std::optional<std::string> keep_awake_until_rfc3339(const AppHandle& app);
// Whether a running session holds the helper's lid-closed lease.
bool keep_awake_lid_closed(const AppHandle& app);

// Whole seconds a session ran, truncated toward zero and never negative.
uint64_t session_elapsed_secs(WallTime started_at, WallTime now);

// 0 becomes 1 s, anything above a day becomes a day.
uint64_t clamp_keep_awake_secs(uint64_t secs);

// Usage events of keep-awake sessions and remote commands pass through here to analytics::capture; an
// observer (tests) sees each one first, in order.
using UsageObserver = std::function<void(const std::string& event, const nlohmann::json& properties)>;
void set_usage_observer(UsageObserver observer);
void record_usage(const AppHandle& app, const std::string& event, nlohmann::json properties);

}  // namespace orvanta
