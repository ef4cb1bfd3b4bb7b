#pragma once
// The push channel: one WebSocket to the backend's Realtime service (Phoenix channels, vsn 1.0.0), joined to
// this device's own topic. The backend nudges there, with no data, when a command is queued or cancelled
// ("commands") and when the device is renamed or removed ("device"); the agent answers a nudge by asking. The
// channel only hints: whatever it says, the agent learns everything through its usual calls, and while it is
// not joined every interval is the usual one.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace orvanta::realtime {

// Phoenix's own heartbeat on the topic "phoenix"; Realtime closes a socket that stays silent much longer.
inline constexpr std::chrono::seconds kHeartbeatEvery{25};
// From the start of a connection to the join's answer.
inline constexpr std::chrono::seconds kJoinTimeout{10};
// Rejoin back-off: 2^n units for the n-th failure in a row (n <= 4), then the cap; jittered.
inline constexpr std::chrono::seconds kRejoinUnit{1};
inline constexpr std::chrono::seconds kRejoinCap{30};

struct Timing {
  std::chrono::milliseconds heartbeat_every = kHeartbeatEvery;
  std::chrono::milliseconds join_timeout = kJoinTimeout;
  std::chrono::milliseconds rejoin_unit = kRejoinUnit;
  std::chrono::milliseconds rejoin_cap = kRejoinCap;
};

// ORVANTA_REALTIME=0 turns the channel off; anything else (or nothing) leaves it on.
bool enabled();

// The device's topic: "device:" + hex(sha256("orvanta-nudge:" + hex(sha256(device_token)))). The backend
// keeps only sha256(device_token) and derives the same, so nobody without the token can learn the topic.
std::string topic_for(std::string_view device_token);

// ws(s)://HOST/realtime/v1/websocket?apikey=KEY&vsn=1.0.0 from the backend's http(s) URL. The key is a
// secret: logs show log_url() instead.
std::string websocket_url(std::string_view base_url, std::string_view anon_key);
std::string log_url(std::string_view base_url);

// The protocol's frames, as JSON text.
std::string join_frame(std::string_view topic, std::string_view ref);
std::string heartbeat_frame(std::string_view ref);

// What an incoming frame says, as far as the channel cares.
struct Frame {
  std::string topic;
  std::string event;            // "phx_reply", "broadcast", "phx_error", "phx_close", ...
  std::string ref;              // empty when null
  std::string status;           // a reply's payload.status
  std::string broadcast_event;  // a broadcast's payload.event ("commands", "device")
};
std::optional<Frame> parse_frame(std::string_view text);

// What the channel tells its owner, on the channel's thread.
struct Events {
  std::function<void()> joined;
  std::function<void()> lost;  // after joined, when the channel is no longer joined
  std::function<void()> commands;
  std::function<void()> device;
};

// One channel on the thread-default GMainContext of the thread that starts it; every call on that thread.
class Channel {
 public:
  Channel(std::string websocket_url, std::string log_url, std::string topic, Events events,
          Timing timing = {});
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void start();
  // Closes the connection; nothing more is reported.
  void stop();
  bool joined() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace orvanta::realtime
