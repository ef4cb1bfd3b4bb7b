#pragma once
// The command bridge every shell serves the settings page through: a loopback HTTP server that serves the
// embedded page and carries the page's named commands to the main thread. Only a client that knows the
// session's bearer token, talks to 127.0.0.1/localhost on our port and comes from our own origin gets
// anything done, and only the agent's own account connects at all.
//
// The page's address carries a one-time token instead of the bearer (`#token=…`): the page trades it once,
// with POST /session, for the session's bearer token, which it keeps in memory and sessionStorage. The
// address a browser keeps in its history is then spent.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell.h"

namespace orvanta::platform {

struct PageAsset {
  std::string path;          // "/index.html", "/assets/app-1234.js"
  std::string content_type;  // "text/html; charset=utf-8"
  std::span<const uint8_t> brotli;
};

// A request's line and headers must have arrived this long after the connection opened (or its last answer
// went out): a client that trickles them, a byte now and then, is cut off however short each pause.
inline constexpr std::chrono::milliseconds kHeaderDeadline{10'000};
// Where the one-time token is traded for the bearer token.
inline constexpr const char* kTokenExchangePath = "/session";

struct BridgeConfig {
  std::vector<PageAsset> assets;
  CommandHandler handler;
  Dispatcher dispatch;
  std::string token;  // the session's bearer token: 256 random bits as hex; made by start_bridge when empty
  std::chrono::milliseconds header_deadline = kHeaderDeadline;
};

class CommandBridge;

// Binds 127.0.0.1 on a random port and serves on a thread of its own.
std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config);

class CommandBridge {
 public:
  ~CommandBridge();
  uint16_t port() const { return port_; }
  // The one-time token for the page's address: the current one until a page trades it, then a fresh one.
  std::string token() const;
  void stop();

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config);
  CommandBridge() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// Brotli decompression of an embedded asset.
std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> data);

// Equal in time independent of where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace orvanta::platform
