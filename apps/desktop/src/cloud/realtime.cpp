#include "cloud/realtime.h"

#include <libsoup/soup.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "cloud/digest.h"
#include "cloud/heartbeat.h"
#include "cloud/http.h"
#include "cloud/reconnect.h"

namespace orvanta::realtime {
namespace {

using nlohmann::json;

constexpr std::string_view kTopicPrefix = "realtime:";
// Our frames are small; anything much larger is not a nudge.
constexpr guint64 kMaxFrameBytes = 64 * 1024;

std::string trimmed_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url);
}

std::string ws_scheme(std::string base) {
  if (base.starts_with("https://")) return "wss://" + base.substr(8);
  if (base.starts_with("http://")) return "ws://" + base.substr(7);
  return base;
}

std::string text_member(const json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool enabled() {
  const char* value = std::getenv("ORVANTA_REALTIME");
  return !(value && std::string_view(value) == "0");
}

std::string topic_for(std::string_view device_token) {
  return "device:" + digest::sha256_hex("orvanta-nudge:" + digest::sha256_hex(device_token));
}

std::string log_url(std::string_view base_url) {
  return ws_scheme(trimmed_base(base_url)) + "/realtime/v1/websocket";
}

std::string websocket_url(std::string_view base_url, std::string_view anon_key) {
  char* key = g_uri_escape_string(std::string(anon_key).c_str(), nullptr, FALSE);
  std::string url = log_url(base_url) + "?apikey=" + key + "&vsn=1.0.0";
  g_free(key);
  return url;
}

std::string join_frame(std::string_view topic, std::string_view ref) {
  json config = {{"broadcast", {{"ack", false}, {"self", false}}},
                 {"presence", {{"key", ""}}},
                 {"postgres_changes", json::array()},
                 {"private", false}};
  return json{{"topic", std::string(kTopicPrefix) + std::string(topic)},
              {"event", "phx_join"},
              {"payload", {{"config", config}}},
              {"ref", ref},
              {"join_ref", ref}}
      .dump();
}

std::string heartbeat_frame(std::string_view ref) {
  return json{{"topic", "phoenix"}, {"event", "heartbeat"}, {"payload", json::object()}, {"ref", ref}}.dump();
}

std::optional<Frame> parse_frame(std::string_view text) {
  json value = json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  Frame f{text_member(value, "topic"), text_member(value, "event"), text_member(value, "ref"), "", ""};
  if (f.topic.empty() || f.event.empty()) return std::nullopt;
  if (auto payload = value.find("payload"); payload != value.end() && payload->is_object()) {
    f.status = text_member(*payload, "status");
    f.broadcast_event = text_member(*payload, "event");
  }
  return f;
}

enum class Phase { Idle, Connecting, Joining, Joined, Waiting, Stopped };

struct Channel::State {
  std::string url;
  std::string shown_url;
  std::string topic;  // "realtime:device:…"
  Events events;
  Timing timing;
  GMainContext* context = nullptr;
  SoupSession* session = nullptr;
  GCancellable* connecting = nullptr;
  SoupWebsocketConnection* connection = nullptr;
  gulong message_handler = 0;
  gulong closed_handler = 0;
  GSource* timer = nullptr;  // join time-out, heartbeat or rejoin: one at a time
  Phase phase = Phase::Idle;
  uint64_t refs = 0;
  std::string join_ref;
  std::string unanswered_heartbeat;
  uint32_t failures = 0;

  std::string next_ref() { return std::to_string(++refs); }

  void disarm() {
    if (!timer) return;
    g_source_destroy(timer);
    g_source_unref(timer);
    timer = nullptr;
  }

  using Step = void (*)(State&);
  // Runs step once after wait, or every wait when repeating.
  void arm(std::chrono::milliseconds wait, Step step, bool repeating = false) {
    disarm();
    struct Call {
      State* state;
      Step step;
      bool repeating;
    };
    timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(wait.count(), 0)));
    g_source_set_callback(
        timer,
        [](gpointer data) -> gboolean {
          const Call call = *static_cast<Call*>(data);  // the step may end this source
          State& s = *call.state;
          if (!call.repeating) {  // the source ends with this call: forget it before the step arms another
            g_source_unref(s.timer);
            s.timer = nullptr;
          }
          call.step(s);
          return call.repeating ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        new Call{this, step, repeating}, [](gpointer data) { delete static_cast<Call*>(data); });
    g_source_attach(timer, context);
  }

  void release_connection() {
    if (connecting) {
      g_cancellable_cancel(connecting);
      g_object_unref(connecting);
      connecting = nullptr;
    }
    if (!connection) return;
    g_signal_handler_disconnect(connection, message_handler);
    g_signal_handler_disconnect(connection, closed_handler);
    if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
    g_object_unref(connection);
    connection = nullptr;
  }

  void send(const std::string& frame) {
    if (connection && soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_send_text(connection, frame.c_str());
  }

  // Not joined (any more): back off and try again. Only the first failure of a run is logged, so a backend
  // without Realtime costs one line, not one every half minute.
  void fail(const std::string& reason) {
    if (phase == Phase::Stopped) return;
    bool was_joined = phase == Phase::Joined;
    release_connection();
    disarm();
    phase = Phase::Waiting;
    if (failures < UINT32_MAX) ++failures;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(reconnect::jitter(
        heartbeat::backoff_wait(failures, timing.rejoin_unit, timing.rejoin_cap), reconnect::wall_seed()));
    if (failures == 1)
      logf("realtime: {} ({}); joining again with back-off (polling as usual meanwhile)", reason, shown_url);
    arm(wait, [](State& s) { s.connect(); });
    if (was_joined && events.lost) events.lost();
  }

  void connect() {
    phase = Phase::Connecting;
    SoupMessage* message = soup_message_new("GET", url.c_str());
    if (!message) return fail("invalid URL");
    arm(timing.join_timeout, [](State& s) { s.fail("no join within the time-out"); });
    connecting = g_cancellable_new();
    soup_session_websocket_connect_async(session, message, nullptr, nullptr, G_PRIORITY_DEFAULT, connecting,
                                         &State::connected, this);
    g_object_unref(message);
  }

  static void connected(GObject* source, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    SoupWebsocketConnection* c = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);  // released or stopped: self may be gone, and nothing is owed
      return;
    }
    auto& s = *static_cast<State*>(self);
    g_clear_object(&s.connecting);
    if (!c) {
      std::string why = error ? error->message : "unknown error";
      g_clear_error(&error);
      return s.fail("cannot connect: " + why);
    }
    s.connection = c;
    soup_websocket_connection_set_max_incoming_payload_size(c, kMaxFrameBytes);
    s.message_handler = g_signal_connect(c, "message", G_CALLBACK(&State::on_message), &s);
    s.closed_handler = g_signal_connect(c, "closed", G_CALLBACK(&State::on_closed), &s);
    s.phase = Phase::Joining;
    s.join_ref = s.next_ref();
    s.send(join_frame(std::string_view(s.topic).substr(kTopicPrefix.size()), s.join_ref));
  }

  static void on_closed(SoupWebsocketConnection*, gpointer self) {
    static_cast<State*>(self)->fail("connection closed");
  }

  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer self) {
    if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
    static_cast<State*>(self)->handle(std::string_view(data, size));
  }

  void heartbeat() {
    if (!unanswered_heartbeat.empty()) return fail("heartbeat unanswered");
    unanswered_heartbeat = next_ref();
    send(heartbeat_frame(unanswered_heartbeat));
  }

  void handle(std::string_view text) {
    auto frame = parse_frame(text);
    if (!frame) return;
    if (frame->topic == "phoenix") {
      if (frame->event == "phx_reply" && frame->ref == unanswered_heartbeat) unanswered_heartbeat.clear();
      return;
    }
    if (frame->topic != topic) return;
    if (frame->event == "phx_reply" && phase == Phase::Joining && frame->ref == join_ref) {
      if (frame->status != "ok") return fail("join refused (" + frame->status + ")");
      phase = Phase::Joined;
      failures = 0;
      unanswered_heartbeat.clear();
      arm(
          timing.heartbeat_every, [](State& s) { s.heartbeat(); }, true);
      logf("realtime: joined the device channel ({})", shown_url);
      if (events.joined) events.joined();
      return;
    }
    if (frame->event == "phx_error" || frame->event == "phx_close") return fail("the channel was closed");
    if (frame->event != "broadcast" || phase != Phase::Joined) return;
    // A nudge carries nothing but the hint to ask; its payload is never read.
    if (frame->broadcast_event == "commands" && events.commands) events.commands();
    if (frame->broadcast_event == "device" && events.device) events.device();
  }
};

Channel::Channel(std::string websocket_url, std::string log_url, std::string topic, Events events,
                 Timing timing)
    : state_(std::make_unique<State>()) {
  state_->url = std::move(websocket_url);
  state_->shown_url = std::move(log_url);
  state_->topic = std::string(kTopicPrefix) + topic;
  state_->events = std::move(events);
  state_->timing = timing;
}

Channel::~Channel() {
  stop();
  if (state_->session) g_object_unref(state_->session);
  if (state_->context) g_main_context_unref(state_->context);
}

void Channel::start() {
  State& s = *state_;
  if (s.phase != Phase::Idle) return;
  s.context = g_main_context_ref_thread_default();
  s.session = soup_session_new_with_options("timeout", 0u, "idle-timeout", 0u, nullptr);
  GProxyResolver* proxies = http::environment_proxies();
  soup_session_set_proxy_resolver(s.session, proxies);
  if (proxies) g_object_unref(proxies);
  s.connect();
}

void Channel::stop() {
  State& s = *state_;
  s.release_connection();
  s.disarm();
  s.phase = Phase::Stopped;
}

bool Channel::joined() const {
  return state_->phase == Phase::Joined;
}

}  // namespace orvanta::realtime
