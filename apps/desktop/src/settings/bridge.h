#pragma once
// The command bridge of the headless shell: a loopback HTTP server that serves the embedded settings page and
// carries the page's named commands to the main thread. Only a client that knows the bridge token, talks to
// 127.0.0.1/localhost on our port and comes from our own origin gets anything done.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orvanta::platform {

struct PageAsset {
  std::string path;          // "/index.html", "/assets/app-1234.js"
  std::string content_type;  // "text/html; charset=utf-8"
  std::span<const uint8_t> brotli;
};

// A command's answer: its JSON result, or the error text that rejects the call.
using CommandResult = std::expected<nlohmann::ordered_json, std::string>;
// Called exactly once with the answer, from any thread.
using Reply = std::function<void(CommandResult)>;
// Starts one command on the main thread; slow commands reply later from a worker, so the main thread and
// the other commands go on meanwhile.
using CommandHandler =
    std::function<void(const std::string& command, const nlohmann::json& args, Reply reply)>;
// Hands work to the main thread.
using Dispatcher = std::function<void(std::function<void()>)>;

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
