#pragma once
// The command loop: polls the backend, checks each row (local switch, replay, expiry), runs it now or as the
// delayed action, and reports its outcome.
#include <chrono>
#include <cstdint>

#include "commands/commands.h"

namespace orvanta::commands {

// How the push channel changes the loop's pace; tests shorten them.
struct PaceTiming {
  // While the push channel is joined (AppState realtime_joined) commands are nudged, and a poll after a
  // successful one only catches a lost nudge. 70 s rather than a round minute: an idle device-hour then holds
  // 240 heartbeats (every 15 s), 52 safety polls and 6 name syncs, under 300 requests in all.
  std::chrono::milliseconds safety_interval{70'000};
  // The shortest time from one poll's start to the next, however many wakes (nudges) arrive.
  std::chrono::milliseconds min_poll_gap{2'000};
};

// The loop's thread body: polls, checks, runs and reports remote commands until the wake channel closes.
// Without the journal it halts at once, before any request.
void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake);
void run_command_loop(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
                      wake::Receiver wake, const Timing& timing, const PaceTiming& pace = {});

// One pass: fire a due delayed action, poll, handle every row. Counts consecutive failed polls in
// poll_failures and returns the wait before the next pass, before jitter.
std::chrono::milliseconds poll_cycle(LoopContext& ctx, uint32_t& poll_failures);
// 2, 4, 8, 16 s for the first four failures in a row, then the cap; the poll interval after a success.
std::chrono::milliseconds poll_wait(uint32_t poll_failures, const Timing& timing);

void handle_row(LoopContext& ctx, const CommandRow& row);

}  // namespace orvanta::commands
