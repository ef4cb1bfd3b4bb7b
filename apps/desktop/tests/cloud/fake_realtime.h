#pragma once
// A scripted Realtime endpoint on 127.0.0.1 for the push channel's tests: libsoup's WebSocket server on a
// thread of its own. It answers phx_join and heartbeats (unless told not to), records every frame it gets,
// and sends broadcasts or drops its connections when the test says so.
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanta::testing {

class FakeRealtime {
 public:
  FakeRealtime();
  ~FakeRealtime();
  FakeRealtime(const FakeRealtime&) = delete;
  FakeRealtime& operator=(const FakeRealtime&) = delete;

  std::string url() const;  // http://127.0.0.1:PORT: the agent's backend base for the WebSocket
  // Every frame received so far, in order.
  std::vector<nlohmann::json> frames() const;
  // The query of the last handshake ("apikey=…&vsn=1.0.0").
  std::string last_query() const;
  int handshakes() const;
  // Waits (at most timeout) until pred holds for the frames received.
  bool wait_for(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  size_t count(const std::string& event) const;

  void set_refuse_joins(bool refuse);
  void set_answer_heartbeats(bool answer);
  // A broadcast of event with an empty payload to every joined topic.
  void broadcast(const std::string& event);
  // Closes every connection (as a server going away).
  void drop_all();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::testing
