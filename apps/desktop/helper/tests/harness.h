#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config.h"
#include "daemon.h"

namespace orvanta::helperd::testing {

using namespace std::chrono_literals;

// Polls `done` until it holds or `limit` passes.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s);

// A complete log line as the daemon writes it.
std::string line(std::string_view text);

// Collects the daemon's log lines; the sink keeps the store alive for threads that outlive a test.
class LogCapture {
 public:
  LogCapture();
  LogSink sink() const;
  std::vector<std::string> lines() const;
  bool has(std::string_view full_line) const;
  bool wait_for(std::string_view full_line, std::chrono::milliseconds limit = 5s) const;
  std::size_t count_containing(std::string_view part) const;

 private:
  struct Store;
  std::shared_ptr<Store> store_;
};

// Shell snippets the fake pmset runs after recording its arguments, for "1" and for "0".
struct FakePmset {
  std::string on_enable = "exit 0";
  std::string on_restore = "exit 0";
};

// A fake pmset snippet that fails (exit 1) while the number in `counter` is above zero, counting it down,
// and succeeds once it is gone or zero.
std::string fail_while_counted(const std::filesystem::path& counter);
void set_count(const std::filesystem::path& counter, int n);

// Lets the test process itself pass the peer check: its own uid and its own executable.
PeerPolicy own_policy();

// A daemon on a socket in a temporary directory, with a recording fake pmset and a captured log.
// Adjust `config` before start().
class Harness {
 public:
  Harness();
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  void fake_pmset(const FakePmset& fake);
  // Opens the daemon and serves it on a thread; the open error, if any.
  std::optional<std::string> start();
  void stop();
  // Arguments of each pmset run so far, in order.
  std::vector<std::string> pmset_calls() const;

  std::filesystem::path dir;
  LogCapture logs;
  Config config;

 private:
  std::filesystem::path record_;
  std::unique_ptr<Daemon> daemon_;
  std::thread server_;
};

// A raw client connection.
class Client {
 public:
  explicit Client(const std::filesystem::path& socket);
  explicit Client(int connected_fd) : fd_(connected_fd) {}
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  void shutdown_write();
  void close();
  // The next line without its newline; nothing on end of stream, error or time-out.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = 5s);
  // Sends the frame and a newline, returns the reply line (empty if none).
  std::string exchange(std::string_view frame);
  // All bytes until the daemon closes the connection; nothing if it is still open after `limit`.
  std::optional<std::string> rest_until_closed(std::chrono::milliseconds limit = 5s);

 private:
  // Reads more into the buffer: false on end of stream, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline, bool* closed);
  int fd_ = -1;
  std::string buffer_;
};

inline constexpr std::string_view kOk = R"({"ok":true})";
inline constexpr std::string_view kNoSession = R"({"ok":false,"error":"no active session"})";
inline constexpr std::string_view kNotOwner = R"({"ok":false,"error":"not the lease owner"})";

}  // namespace orvanta::helperd::testing
