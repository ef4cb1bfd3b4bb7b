#include "cloud/fake_realtime.h"

#include <libsoup/soup.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "sys/main_context.h"

namespace orvanta::testing {

using nlohmann::json;

struct FakeRealtime::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  SoupServer* server = nullptr;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<json> frames;
  std::string last_query;
  int handshakes = 0;
  bool refuse_joins = false;
  bool answer_heartbeats = true;
  // Loop thread only.
  struct Client {
    SoupWebsocketConnection* connection;
    std::vector<std::pair<std::string, std::string>> joins;  // topic, join_ref
    gulong message_id = 0;
    gulong closed_id = 0;
  };
  std::vector<std::unique_ptr<Client>> clients;

  static void send(SoupWebsocketConnection* c, const json& frame) {
    if (soup_websocket_connection_get_state(c) == SOUP_WEBSOCKET_STATE_OPEN)
      soup_websocket_connection_send_text(c, frame.dump().c_str());
  }

  void on_frame(Client& client, const json& frame) {
    bool refuse, heartbeats;
    {
      std::lock_guard lock(mutex);
      frames.push_back(frame);
      refuse = refuse_joins;
      heartbeats = answer_heartbeats;
    }
    changed.notify_all();
    const std::string event = frame.value("event", "");
    auto reply = [&](const char* status) {
      send(client.connection, {{"topic", frame["topic"]},
                               {"event", "phx_reply"},
                               {"payload", {{"status", status}, {"response", json::object()}}},
                               {"ref", frame["ref"]},
                               {"join_ref", frame.value("join_ref", json(nullptr))}});
    };
    if (event == "heartbeat" && heartbeats) reply("ok");
    if (event == "phx_join") {
      if (refuse) return reply("error");
      client.joins.emplace_back(frame.value("topic", ""), frame.value("join_ref", ""));
      reply("ok");
    }
  }

  void forget(SoupWebsocketConnection* c) {
    std::erase_if(clients, [c](const auto& client) {
      if (client->connection != c) return false;
      g_signal_handler_disconnect(c, client->message_id);
      g_signal_handler_disconnect(c, client->closed_id);
      g_object_unref(c);
      return true;
    });
  }

  // Tasks for the loop thread, handed over under a mutex ThreadSanitizer sees (GLib's own it cannot).
  std::mutex tasks_mutex;
  std::deque<std::packaged_task<void()>> tasks;

  void run_on_loop(std::function<void()> f) {
    std::packaged_task<void()> task(std::move(f));
    auto done = task.get_future();
    {
      std::lock_guard lock(tasks_mutex);
      tasks.push_back(std::move(task));
    }
    g_main_context_invoke(
        context,
        [](gpointer self) -> gboolean {
          auto* impl = static_cast<Impl*>(self);
          for (;;) {
            std::packaged_task<void()> next;
            {
              std::lock_guard lock(impl->tasks_mutex);
              if (impl->tasks.empty()) break;
              next = std::move(impl->tasks.front());
              impl->tasks.pop_front();
            }
            next();
          }
          return G_SOURCE_REMOVE;
        },
        this);
    done.wait();
  }
};

namespace {

using Impl = FakeRealtime::Impl;

void on_handshake(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  const char* query = g_uri_get_query(soup_server_message_get_uri(msg));
  std::lock_guard lock(impl->mutex);
  impl->last_query = query ? query : "";
  ++impl->handshakes;
}

void on_websocket(SoupServer*, SoupServerMessage*, const char*, SoupWebsocketConnection* c, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  auto client = std::make_unique<Impl::Client>();
  client->connection = SOUP_WEBSOCKET_CONNECTION(g_object_ref(c));
  struct Ctx {
    Impl* impl;
    Impl::Client* client;
  };
  auto* ctx = new Ctx{impl, client.get()};
  client->message_id = g_signal_connect_data(
      c, "message", G_CALLBACK(+[](SoupWebsocketConnection*, gint, GBytes* message, gpointer d) {
        auto* x = static_cast<Ctx*>(d);
        gsize size = 0;
        const auto* text = static_cast<const char*>(g_bytes_get_data(message, &size));
        json frame = json::parse(std::string(text, size), nullptr, false);
        if (frame.is_object()) x->impl->on_frame(*x->client, frame);
      }),
      ctx, [](gpointer d, GClosure*) { delete static_cast<Ctx*>(d); }, G_CONNECT_DEFAULT);
  client->closed_id = g_signal_connect(
      c, "closed",
      G_CALLBACK(+[](SoupWebsocketConnection* conn, gpointer d) { static_cast<Impl*>(d)->forget(conn); }),
      impl);
  impl->clients.push_back(std::move(client));
}

}  // namespace

FakeRealtime::FakeRealtime() : impl_(std::make_unique<Impl>()) {
  std::promise<uint16_t> bound;
  impl_->thread = std::thread([impl = impl_.get(), &bound] {
    g_main_context_push_thread_default(impl->context);
    impl->server = SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, nullptr));
    soup_server_add_handler(impl->server, "/realtime/v1/websocket", on_handshake, impl, nullptr);
    soup_server_add_websocket_handler(impl->server, "/realtime/v1/websocket", nullptr, nullptr, on_websocket,
                                      impl, nullptr);
    GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* addr = g_inet_socket_address_new(lo, 0);
    soup_server_listen(impl->server, addr, static_cast<SoupServerListenOptions>(0), nullptr);
    g_object_unref(addr);
    g_object_unref(lo);
    GSList* uris = soup_server_get_uris(impl->server);
    bound.set_value(uris ? static_cast<uint16_t>(g_uri_get_port(static_cast<GUri*>(uris->data))) : 0);
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    g_main_loop_run(impl->loop);
    while (!impl->clients.empty()) impl->forget(impl->clients.front()->connection);
    soup_server_disconnect(impl->server);
    g_object_unref(impl->server);
    platform::drain(impl->context);
    g_main_context_pop_thread_default(impl->context);
  });
  impl_->port = bound.get_future().get();
}

FakeRealtime::~FakeRealtime() {
  impl_->run_on_loop([this] { g_main_loop_quit(impl_->loop); });
  impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::string FakeRealtime::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<json> FakeRealtime::frames() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->frames;
}

std::string FakeRealtime::last_query() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_query;
}

int FakeRealtime::handshakes() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->handshakes;
}

bool FakeRealtime::wait_for(const std::function<bool(const std::vector<json>&)>& pred,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return pred(impl_->frames); });
}

size_t FakeRealtime::count(const std::string& event) const {
  std::lock_guard lock(impl_->mutex);
  size_t n = 0;
  for (const auto& f : impl_->frames) n += f.value("event", "") == event;
  return n;
}

void FakeRealtime::set_refuse_joins(bool refuse) {
  std::lock_guard lock(impl_->mutex);
  impl_->refuse_joins = refuse;
}

void FakeRealtime::set_answer_heartbeats(bool answer) {
  std::lock_guard lock(impl_->mutex);
  impl_->answer_heartbeats = answer;
}

void FakeRealtime::broadcast(const std::string& event) {
  impl_->run_on_loop([this, event] {
    for (const auto& client : impl_->clients)
      for (const auto& [topic, join_ref] : client->joins)
        Impl::send(client->connection,
                   {{"topic", topic},
                    {"event", "broadcast"},
                    {"payload", {{"type", "broadcast"}, {"event", event}, {"payload", json::object()}}},
                    {"ref", nullptr},
                    {"join_ref", join_ref}});
  });
}

void FakeRealtime::drop_all() {
  impl_->run_on_loop([this] {
    while (!impl_->clients.empty()) {
      SoupWebsocketConnection* c = impl_->clients.front()->connection;
      g_object_ref(c);
      impl_->forget(c);
      soup_websocket_connection_close(c, SOUP_WEBSOCKET_CLOSE_GOING_AWAY, "dropped");
      g_object_unref(c);
    }
  });
}

}  // namespace orvanta::testing
