#pragma once
// The push channel and the name sync on one GLib main loop on one thread: the channel's WebSocket and the
// name sync's timer share it, and the name sync's request is the same blocking call as before, made there.
// (The heartbeat keeps its own thread: a name sync waiting out its time-out must not hold up presence.) A
// nudge makes the command loop poll (AppState's commands_wake) or runs the name sync and wakes the heartbeat;
// while the channel is joined, AppState's realtime_joined tells the command loop to slow its poll to the
// safety interval, and the name sync runs every 10 minutes instead of every 2.
#include <chrono>
#include <optional>
#include <string>

#include "app/app.h"
#include "cloud/backend.h"
#include "cloud/name_sync.h"
#include "cloud/realtime.h"
#include "cloud/records.h"

namespace orvanta::cloud_loop {

// The name sync's interval while nudges tell of renames; the dashboard's name reaches the agent at once then.
inline constexpr std::chrono::seconds kJoinedNameSync{600};
// A device nudge runs the name sync and the heartbeat at most this often, whatever arrives.
inline constexpr std::chrono::seconds kNudgeGap{2};

struct Timing {
  name_sync::Timing name_sync;
  std::chrono::milliseconds joined_name_sync = kJoinedNameSync;
  std::chrono::milliseconds nudge_gap = kNudgeGap;
  realtime::Timing realtime;
  std::optional<std::string> realtime_base;  // where the WebSocket goes; default the backend's own URL
};

// Starts the loop's thread. It ends with the name sync, when it sees shutting_down.
void start(const AppHandle& app, backend::SupabaseConfig config, pairing::PairingRecord record,
           Timing timing = {});

}  // namespace orvanta::cloud_loop
