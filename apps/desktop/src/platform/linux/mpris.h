#pragma once
// Media players on the session bus (MPRIS: every mainstream Linux player and browser speaks it). Play/pause
// goes to the player that is playing, else to the one most recently active.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/bus.h"

namespace orvanta::platform::linux::mpris {

inline constexpr const char* kNamePrefix = "org.mpris.MediaPlayer2.";
inline constexpr const char* kPath = "/org/mpris/MediaPlayer2";
inline constexpr const char* kPlayer = "org.mpris.MediaPlayer2.Player";

struct Player {
  std::string name;    // org.mpris.MediaPlayer2.…
  std::string status;  // PlaybackStatus: Playing, Paused, Stopped
  std::optional<std::chrono::steady_clock::time_point> last_active;  // its last change of state seen
  uint64_t connection_serial = 0;                                    // later connections are newer players
};

// Playing first; then the most recently active; then paused before stopped; then the newest connection.
std::optional<std::string> choose(const std::vector<Player>& players);

// ":1.42" → 42; 0 for anything else.
uint64_t connection_serial(const std::string& unique_name);

// When each player (by unique name) last changed its playback state, as its signals tell.
class Activity {
 public:
  // Follows PropertiesChanged of every player on c; call on the thread whose loop delivers the signals.
  bus::Subscription follow(const bus::Connection& c);
  void touch(const std::string& unique_name);
  std::optional<std::chrono::steady_clock::time_point> last(const std::string& unique_name);

 private:
  std::mutex mutex_;
  std::map<std::string, std::chrono::steady_clock::time_point> seen_;
};

// PlayPause on the chosen player; errors are the outcome texts of "media_play_pause".
std::expected<void, std::string> play_pause(const bus::Connection& c, Activity& activity);

}  // namespace orvanta::platform::linux::mpris
