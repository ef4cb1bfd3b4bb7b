#pragma once
// The Realtime endpoint's channels: the Phoenix channel protocol (vsn 1.0.0, JSON objects) far enough for
// public broadcast channels, as @supabase/realtime-js and the agent speak it. A client joins
// "realtime:{topic}" with phx_join and gets phx_reply; "heartbeat" on the topic "phoenix" is answered;
// phx_leave ends a join (phx_reply, then phx_close); a broadcast a client sends goes to the topic's other
// members (and to itself with config.broadcast.self), answered when config.broadcast.ack asks; a nudge from
// the database goes to every member of its topic. Private channels (config.private) are refused: nothing here
// could authorize them.
//
// Everything but broadcast() runs on the server's loop thread; the connections belong to it.
#include <libsoup/soup.h>

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace orvanta::devbackend {

class Realtime {
 public:
  using Logger = std::function<void(const std::string&)>;
  Realtime(GMainContext* context, Logger log);
  ~Realtime();
  Realtime(const Realtime&) = delete;
  Realtime& operator=(const Realtime&) = delete;

  // A connection whose handshake has completed (loop thread).
  void accept(SoupWebsocketConnection* connection);
  // A broadcast with an empty payload to every member of topic; from any thread.
  void broadcast(const std::string& topic, const std::string& event);
  // Closes every connection as going away (loop thread), for a stop.
  void close_all();
  // Open connections (loop thread); for tests.
  size_t connections() const { return clients_.size(); }

  struct Join {
    std::string join_ref;
    bool self = false;
    bool ack = false;
  };
  struct Client {
    Realtime* hub = nullptr;
    SoupWebsocketConnection* connection = nullptr;
    std::map<std::string, Join> joins;  // by full topic ("realtime:…")
    gulong message_handler = 0;
    gulong closed_handler = 0;
  };

 private:
  static void on_message(SoupWebsocketConnection*, gint type, GBytes* message, gpointer client);
  static void on_closed(SoupWebsocketConnection*, gpointer client);
  void handle(Client& client, const std::string& text);
  void deliver(const std::string& topic, const std::string& event);
  void forget(Client* client);

  static gboolean deliver_queued(gpointer hub);

  GMainContext* context_;
  Logger log_;
  std::list<std::unique_ptr<Client>> clients_;
  // Broadcasts from other threads, handed to the loop under a mutex of our own (GLib's is one that
  // ThreadSanitizer cannot see).
  std::mutex queue_mutex_;
  std::vector<std::pair<std::string, std::string>> queued_;  // topic, event
  GSource* wakeup_ = nullptr;
};

}  // namespace orvanta::devbackend
