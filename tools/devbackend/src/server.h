#pragma once
// The local reference backend as an in-process server on 127.0.0.1: the database functions and the edge
// function of the hosted backend, an update manifest, an analytics capture sink, the dashboard page and its
// JSON control API.
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "auth.h"
#include "db.h"
#include "web.h"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _SoupServer SoupServer;

namespace orvanta::devbackend {

// Unix milliseconds.
using Clock = std::function<int64_t()>;
using Logger = std::function<void(const std::string&)>;

// The agent gives up on a code after nine minutes; the code lives a little longer than that.
inline constexpr int64_t kDefaultCodeTtlMs = 600'000;

// A local account made (or given this password) at start-up.
struct Account {
  std::string email;
  std::string password;
};

struct Options {
  std::string anon_key;       // empty: a random key made for this run
  std::string control_key;    // empty: the control API takes the anon key
  std::string db_path;        // empty: a private in-memory database
  std::string dashboard_dir;  // the built dashboard; empty: the build's own output directory
  std::optional<Account> account;
  int password_iterations = kDefaultPasswordIterations;
  int64_t code_ttl_ms = kDefaultCodeTtlMs;
  Clock clock;  // empty: the system clock
  Logger log;   // empty: standard error
};

// What the agent's side of the API has seen: for measuring scripts (bench/idle-requests), through
// GET /control/traffic. Touched only on the server's thread.
struct Traffic {
  int64_t agent_requests = 0;                         // /rest/v1/rpc/* and /functions/v1/*
  std::set<std::pair<std::string, int>> agent_peers;  // their connections, by remote address and port
  int64_t websockets = 0;                             // Realtime connections accepted
};

// What request handlers share.
struct Context {
  Options options;
  std::unique_ptr<Db> db;
  std::atomic<int> port{0};
  std::string jwt_secret;
  Traffic traffic;

  int64_t now() const;
  void log(const std::string& line) const;
  Signer signer() const;
};

class Realtime;

// The HTTP server (libsoup's SoupServer, so that the Realtime WebSocket shares the API's port) runs on a
// thread of its own with one GLib main context; requests are answered one at a time.
class RunningBackend {
 public:
  // port 0 picks a free port. Fails when the database cannot be opened or the port cannot be bound.
  static std::expected<std::unique_ptr<RunningBackend>, std::string> start(Options options, uint16_t port);
  ~RunningBackend();
  RunningBackend(const RunningBackend&) = delete;
  RunningBackend& operator=(const RunningBackend&) = delete;

  uint16_t port() const { return static_cast<uint16_t>(context_.port.load()); }
  std::string url() const;
  const std::string& anon_key() const { return context_.options.anon_key; }
  Db& db() { return *context_.db; }
  // Stops accepting requests, closes the Realtime connections and waits for the server's thread; also done
  // by the destructor.
  void stop();

 private:
  RunningBackend() = default;
  // The server thread's body: listens, reports, serves until stop().
  void serve(uint16_t port, std::promise<std::expected<uint16_t, std::string>>& started);

  Context context_;
  web::Router router_;
  GMainContext* main_context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  SoupServer* server_ = nullptr;
  std::unique_ptr<Realtime> realtime_;
  std::thread thread_;
};

}  // namespace orvanta::devbackend
