#pragma once
// Jitter for every polling loop, so that many agents do not retry in lockstep.
#include <chrono>
#include <cstdint>

namespace orvanta::reconnect {

// base × a factor from 0.85 to 1.15 chosen by seed (the wall clock's sub-second nanoseconds).
std::chrono::nanoseconds jitter(std::chrono::nanoseconds base, uint64_t seed);

// The seed every caller passes: the sub-second nanoseconds of the wall clock now, 0 before 1970.
uint64_t wall_seed();

}  // namespace orvanta::reconnect
