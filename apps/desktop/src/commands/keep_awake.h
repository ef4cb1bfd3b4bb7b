#pragma once
// Keep-awake sessions: the machine held awake for a while, tied to the agent's life, optionally with the lid
// closed.
#include <cstdint>
#include <expected>
#include <string>

#include "app/app.h"

namespace orvanta {

// Longest session; longer requests are cut to it.
inline constexpr uint64_t kMaxKeepAwakeSecs = 86'400;

// Replaces any running session. Errors are the machine services' texts; after an error no session runs.
std::expected<void, std::string> start_keep_awake_for(const AppHandle& app, uint64_t secs, bool lid_closed);
// Ends the running session, if any: `how` tells the machine's side why (Quit ends it as quitting).
void stop_keep_awake(const AppHandle& app, platform::HoldEnd how = platform::HoldEnd::Stopped);
// The tick's step: ends a session whose time is up or whose hold lapsed, with reason "timer".
void expire_keep_awake(const AppHandle& app);

// Whole seconds a session ran, truncated toward zero and never negative.
uint64_t session_elapsed_secs(WallTime started_at, WallTime now);

// 0 becomes 1 s, anything above a day becomes a day.
uint64_t clamp_keep_awake_secs(uint64_t secs);

}  // namespace orvanta
