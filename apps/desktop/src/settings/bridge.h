#pragma once
// The command bridge every shell serves the settings page through: a loopback HTTP server that serves the
// embedded page and carries the page's named commands to the main thread. Only a client that knows the bridge
// token, talks to 127.0.0.1/localhost on our port and comes from our own origin gets anything done.
#include <nlohmann/json.hpp>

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

struct BridgeConfig {
  std::vector<PageAsset> assets;
  CommandHandler handler;
  Dispatcher dispatch;
  std::string token;  // 256 random bits as hex; made by start_bridge when empty
};

class CommandBridge;

// Binds 127.0.0.1 on a random port and serves on a thread of its own.
std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config);

class CommandBridge {
 public:
  ~CommandBridge();
  uint16_t port() const { return port_; }
  const std::string& token() const { return token_; }
  void stop();

  struct Impl;

 private:
  friend std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config);
  CommandBridge() = default;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string token_;
};

// Brotli decompression of an embedded asset.
std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> data);

// Equal in time independent of where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace orvanta::platform
