#pragma once

#include <expected>
#include <memory>
#include <string>

#include "config.h"

namespace orvanta::helperd {

// The daemon: the control socket, the session slot, the watchdog and the connections.
class Daemon {
 public:
  // Start-up up to the accept loop: restores sleep, creates the socket directory and the socket (replacing a
  // stale one), logs "listening at", starts the watchdog. The error is the complete log text.
  static std::expected<std::unique_ptr<Daemon>, std::string> open(Config config);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Stops what is still running; call only once serve() has returned or was never called.
  ~Daemon();

  // The accept loop. Returns only after stop().
  void serve();

  // Ends serve(), the watchdog and every open connection (an owner's connection restores sleep as it
  // closes), waiting a bounded time for them. Safe from any thread, more than once.
  void stop();

  struct State;

 private:
  explicit Daemon(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// The program: open, then serve for ever. The exit status when start-up fails (1).
int run(Config config);

}  // namespace orvanta::helperd
