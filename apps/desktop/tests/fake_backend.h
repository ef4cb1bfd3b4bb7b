#pragma once
// A scripted backend on 127.0.0.1 for tests: a raw HTTP/1.1 server (so header order is recorded exactly)
// answering each path from a queue of one-shot answers, then a handler or a default answer.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvanta::testing {

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};  // wait before answering (past a client's time-out, say)
  std::optional<std::string> raw;      // bytes sent instead of an HTTP response
  std::chrono::milliseconds drip{0};   // pause before each byte of the answer (a slow drip)
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order sent
  std::string body;
  std::string header(const std::string& name) const;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The backend headers the agent sets, as "Name: value" in a fixed order (apikey, Authorization,
// X-Device-Token, Content-Type): on the wire their order carries no meaning.
std::vector<std::string> backend_headers(const RecordedRequest& r);

inline std::string rpc_path(const std::string& function) {
  return "/rest/v1/rpc/" + function;
}

class FakeBackend {
 public:
  using Handler = std::function<FakeAnswer(const RecordedRequest&)>;

  FakeBackend();
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  uint16_t port() const { return port_; }

  void push(const std::string& path, FakeAnswer answer);
  void set_default(const std::string& path, FakeAnswer answer);
  void set_handler(const std::string& path, Handler handler);

  std::vector<RecordedRequest> requests(const std::string& path = "") const;
  size_t count(const std::string& path) const;
  // Connections accepted so far.
  size_t connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
  }

  // Bounded wait until path has been requested at least n times.
  bool wait_for(const std::string& path, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void accept_loop();
  void serve(int fd);
  FakeAnswer answer_for(const RecordedRequest& request);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::deque<FakeAnswer>> queued_;
  std::map<std::string, FakeAnswer> defaults_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
  size_t accepted_ = 0;
};

}  // namespace orvanta::testing
