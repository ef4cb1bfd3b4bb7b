#include "realtime.h"

#include <nlohmann/json.hpp>

#include <utility>

namespace orvanta::devbackend {
namespace {

using Json = nlohmann::json;

constexpr const char* kTopicPrefix = "realtime:";
// A client's frame past this is not one of ours.
constexpr gsize kMaxFrameBytes = 64 * 1024;

void send_json(SoupWebsocketConnection* connection, const Json& message) {
  if (soup_websocket_connection_get_state(connection) != SOUP_WEBSOCKET_STATE_OPEN) return;
  soup_websocket_connection_send_text(connection, message.dump().c_str());
}

Json field(const Json& message, const char* name) {
  auto it = message.find(name);
  return it == message.end() ? Json(nullptr) : *it;
}

void reply(SoupWebsocketConnection* connection, const Json& message, const char* status, Json response) {
  send_json(connection, Json{{"topic", field(message, "topic")},
                             {"event", "phx_reply"},
                             {"payload", {{"status", status}, {"response", std::move(response)}}},
                             {"ref", field(message, "ref")},
                             {"join_ref", field(message, "join_ref")}});
}

bool flag(const Json& config, const char* group, const char* name) {
  auto g = config.find(group);
  if (g == config.end() || !g->is_object()) return false;
  auto it = g->find(name);
  return it != g->end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

namespace {

// A source that runs only when its ready time is set: woken from any thread for queued broadcasts.
GSourceFuncs wakeup_funcs = {
    nullptr, nullptr, [](GSource*, GSourceFunc callback, gpointer data) { return callback(data); },
    nullptr, nullptr, nullptr};

}  // namespace

Realtime::Realtime(GMainContext* context, Logger log) : context_(context), log_(std::move(log)) {
  wakeup_ = g_source_new(&wakeup_funcs, sizeof(GSource));
  g_source_set_ready_time(wakeup_, -1);
  g_source_set_callback(wakeup_, &Realtime::deliver_queued, this, nullptr);
  g_source_attach(wakeup_, context_);
}

Realtime::~Realtime() {
  g_source_destroy(wakeup_);
  g_source_unref(wakeup_);
  close_all();
}

gboolean Realtime::deliver_queued(gpointer self) {
  auto* hub = static_cast<Realtime*>(self);
  g_source_set_ready_time(hub->wakeup_, -1);  // before taking the batch: a later broadcast wakes it again
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(hub->queue_mutex_);
    batch.swap(hub->queued_);
  }
  for (const auto& [topic, event] : batch) hub->deliver(topic, event);
  return G_SOURCE_CONTINUE;
}

void Realtime::accept(SoupWebsocketConnection* connection) {
  auto client = std::make_unique<Client>();
  client->hub = this;
  client->connection = G_TYPE_CHECK_INSTANCE_CAST(g_object_ref(connection), SOUP_TYPE_WEBSOCKET_CONNECTION,
                                                  SoupWebsocketConnection);
  soup_websocket_connection_set_max_incoming_payload_size(connection, kMaxFrameBytes);
  client->message_handler = g_signal_connect(connection, "message", G_CALLBACK(on_message), client.get());
  client->closed_handler = g_signal_connect(connection, "closed", G_CALLBACK(on_closed), client.get());
  clients_.push_back(std::move(client));
}

void Realtime::on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer c) {
  auto* client = static_cast<Client*>(c);
  if (type != SOUP_WEBSOCKET_DATA_TEXT) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(message, &size));
  client->hub->handle(*client, std::string(data, size));
}

void Realtime::on_closed(SoupWebsocketConnection*, gpointer c) {
  auto* client = static_cast<Client*>(c);
  client->hub->forget(client);
}

void Realtime::forget(Client* client) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if (it->get() != client) continue;
    g_signal_handler_disconnect(client->connection, client->message_handler);
    g_signal_handler_disconnect(client->connection, client->closed_handler);
    g_object_unref(client->connection);
    clients_.erase(it);
    return;
  }
}

void Realtime::handle(Client& client, const std::string& text) {
  Json message = Json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object() || !field(message, "topic").is_string() ||
      !field(message, "event").is_string()) {
    soup_websocket_connection_close(client.connection, SOUP_WEBSOCKET_CLOSE_UNSUPPORTED_DATA,
                                    "not a message");
    return;
  }
  const std::string topic = message["topic"];
  const std::string event = message["event"];
  Json payload = field(message, "payload");
  if (topic == "phoenix") {
    if (event == "heartbeat") reply(client.connection, message, "ok", Json::object());
    return;
  }
  if (event == "phx_join") {
    Json config = payload.is_object() && payload.contains("config") && payload["config"].is_object()
                      ? payload["config"]
                      : Json::object();
    if (!topic.starts_with(kTopicPrefix) || topic.size() == std::string(kTopicPrefix).size())
      return reply(client.connection, message, "error", {{"reason", "unmatched topic"}});
    if (config.value("private", false) == true)
      return reply(client.connection, message, "error",
                   {{"reason", "Unauthorized: private channels are not served by devbackend"}});
    Json join_ref = field(message, "join_ref");
    client.joins[topic] = Join{join_ref.is_string() ? join_ref.get<std::string>() : "",
                               flag(config, "broadcast", "self"), flag(config, "broadcast", "ack")};
    return reply(client.connection, message, "ok", {{"postgres_changes", Json::array()}});
  }
  auto joined = client.joins.find(topic);
  if (joined == client.joins.end())
    return reply(client.connection, message, "error", {{"reason", "unmatched topic"}});
  if (event == "phx_leave") {
    std::string join_ref = joined->second.join_ref;
    client.joins.erase(joined);
    reply(client.connection, message, "ok", Json::object());
    send_json(client.connection, Json{{"topic", topic},
                                      {"event", "phx_close"},
                                      {"payload", Json::object()},
                                      {"ref", join_ref},
                                      {"join_ref", join_ref}});
    return;
  }
  if (event == "broadcast") {
    const Join join = joined->second;
    for (const auto& other : clients_) {
      if (other.get() == &client && !join.self) continue;
      auto member = other->joins.find(topic);
      if (member == other->joins.end()) continue;
      send_json(other->connection, Json{{"topic", topic},
                                        {"event", "broadcast"},
                                        {"payload", payload},
                                        {"ref", nullptr},
                                        {"join_ref", member->second.join_ref}});
    }
    if (join.ack) reply(client.connection, message, "ok", Json::object());
    return;
  }
  // access_token, presence and the rest: accepted and ignored, as a public broadcast channel needs none.
  if (event != "access_token") reply(client.connection, message, "ok", Json::object());
}

void Realtime::deliver(const std::string& topic, const std::string& event) {
  const std::string full = kTopicPrefix + topic;
  for (const auto& client : clients_) {
    auto member = client->joins.find(full);
    if (member == client->joins.end()) continue;
    send_json(client->connection,
              Json{{"topic", full},
                   {"event", "broadcast"},
                   {"payload", {{"type", "broadcast"}, {"event", event}, {"payload", Json::object()}}},
                   {"ref", nullptr},
                   {"join_ref", member->second.join_ref}});
  }
}

void Realtime::broadcast(const std::string& topic, const std::string& event) {
  {
    std::lock_guard lock(queue_mutex_);
    queued_.emplace_back(topic, event);
  }
  g_source_set_ready_time(wakeup_, 0);  // thread-safe: wakes the loop
}

void Realtime::close_all() {
  while (!clients_.empty()) {
    Client* client = clients_.front().get();
    SoupWebsocketConnection* connection = client->connection;
    g_object_ref(connection);
    forget(client);  // before close: its closed signal must not find the client
    if (soup_websocket_connection_get_state(connection) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_close(connection, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "server stopping");
    g_object_unref(connection);
  }
}

}  // namespace orvanta::devbackend
