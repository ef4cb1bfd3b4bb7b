/*
 * Serves the embedded web pages and a JSON command endpoint over HTTP on the loopback address. A
 * request first passes screen(), which checks Host, Origin and, for commands, the bearer token;
 * then it goes to serve_asset() or serve_ipc(). A command is handed to the configured dispatcher
 * while the request thread waits on a future for its answer. start_bridge() sets everything up and
 * binds before the listening thread starts, and stop() joins that thread before the shared Impl
 * may go.
 */
#include "platform/bridge.h"

#include <brotli/decode.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "ids.h"

namespace orvanta::platform {
namespace {

// 1 MiB; the server refuses a larger request body before a handler sees it.
constexpr size_t kMaxRequestBytes = 1 << 20;
constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Walks the comma-separated list for `br`. For "gzip, br;q=0.5" the second item matches and its
// weight 0.5 is above zero, so the answer is true; "br;q=0" is an explicit refusal.
bool accepts_brotli(const httplib::Request& req) {
  std::string enc = req.get_header_value("Accept-Encoding");
  size_t pos = 0;
  while (pos <= enc.size()) {
    size_t end = enc.find(',', pos);
    if (end == std::string::npos) end = enc.size();
    std::string item = enc.substr(pos, end - pos);
    // For an item of spaces only, find_first_not_of gives npos and the whole item is erased.
    item.erase(0, item.find_first_not_of(' '));
    if (item == "br") return true;
    if (item.starts_with("br;")) {
      size_t q = item.find("q=");
      return q == std::string::npos || std::strtod(item.c_str() + q + 2, nullptr) > 0.0;
    }
    pos = end + 1;
  }
  return false;
}

void plain(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

// One command's answer: set once; a command that drops every copy of its reply without answering still
// answers, so the request never waits forever.
struct Answer {
  std::promise<CommandResult> promise;
  std::once_flag once;
  // The first result wins. Calling set_value twice on a promise would throw, so the flag is what
  // lets a late or repeated reply be ignored.
  void set(CommandResult r) {
    std::call_once(once, [&] { promise.set_value(std::move(r)); });
  }
  ~Answer() { set(std::unexpected("command ended without an answer")); }
};

}  // namespace

// `config` and `port` are written before the listening thread starts and only read afterwards, so
// request threads use them without a lock.
struct CommandBridge::Impl {
  BridgeConfig config;
  uint16_t port = 0;
  httplib::Server server;
  std::thread thread;

  // A page loaded under some other name that resolves to this address sends that name in Host, so
  // it is turned away here. The port must match as well.
  bool host_allowed(const httplib::Request& req) const {
    std::string host = req.get_header_value("Host");
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  // Browsers leave Origin out of ordinary page loads, so a missing header passes; one that is
  // present must name this server.
  bool origin_allowed(const httplib::Request& req) const {
    if (!req.has_header("Origin")) return true;
    std::string origin = req.get_header_value("Origin");
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  bool authorized(const httplib::Request& req) const {
    std::string auth = req.get_header_value("Authorization");
    const std::string prefix = "Bearer ";
    if (!auth.starts_with(prefix)) return false;
    return constant_time_equal(std::string_view(auth).substr(prefix.size()), config.token);
  }

  // Handled ends the request with the answer already set, Unhandled lets routing go on. Pages need
  // no token because a browser opening them cannot add an Authorization header; paths under /ipc/
  // do.
  httplib::Server::HandlerResponse screen(const httplib::Request& req, httplib::Response& res) const {
    if (!host_allowed(req) || !origin_allowed(req)) {
      plain(res, 403, "forbidden");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (req.path.starts_with("/ipc/") && !authorized(req)) {
      plain(res, 401, "unauthorized");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }

  // The path is compared with the asset list and never reaches the file system, so only listed
  // paths can be served.
  void serve_asset(const httplib::Request& req, httplib::Response& res) const {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    for (const auto& asset : config.assets) {
      if (asset.path != path) continue;
      // Assets are held compressed: they go out as they are when the client takes brotli and are
      // unpacked for each request otherwise.
      if (accepts_brotli(req)) {
        res.set_header("Content-Encoding", "br");
        res.set_content(reinterpret_cast<const char*>(asset.brotli.data()), asset.brotli.size(),
                        asset.content_type);
      } else if (auto body = brotli_decompress(asset.brotli)) {
        res.set_content(*body, asset.content_type);
      } else {
        plain(res, 500, "asset unreadable");
      }
      return;
    }
    plain(res, 404, "not found");
  }

  void serve_ipc(const httplib::Request& req, httplib::Response& res) const {
    std::string command = req.matches[1];
    nlohmann::json args =
        req.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(req.body, nullptr, false);
    // An empty body stands for an empty object, so a command without arguments needs no body;
    // arrays, plain values and broken JSON get 400.
    if (args.is_discarded() || !args.is_object()) return plain(res, 400, "arguments must be a JSON object");
    auto answer = std::make_shared<Answer>();
    auto result = answer->promise.get_future();
    // The closure owns copies of the command, arguments and handler and shares `answer`, so it can
    // run on another thread. An exception thrown after the handler has replied changes nothing, as
    // the first result is kept.
    config.dispatch([answer, handler = config.handler, command, args] {
      Reply reply = [answer](CommandResult r) { answer->set(std::move(r)); };
      try {
        handler(command, args, std::move(reply));
      } catch (const std::exception& e) {
        answer->set(std::unexpected(std::string("command failed: ") + e.what()));
      }
    });
    // Blocks this request's thread until the command answers, so `dispatch` must not depend on
    // this thread to run the closure.
    auto outcome = result.get();
    res.set_header("Cache-Control", "no-store");
    if (outcome) {
      res.status = 200;
      res.set_content(outcome->dump(), "application/json");
    } else {
      plain(res, 400, outcome.error());
    }
  }
};

CommandBridge::~CommandBridge() {
  stop();
}

// May be called more than once: joinable() is false after the first join, and also when binding
// failed and no thread was started.
void CommandBridge::stop() {
  if (!impl_) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config) {
  if (config.token.empty()) config.token = ids::random_hex(32);
  std::unique_ptr<CommandBridge> bridge(new CommandBridge());
  bridge->impl_ = std::make_unique<CommandBridge::Impl>();
  // The handlers below keep this reference. It stays valid when the bridge pointer is moved to the
  // caller, because Impl has its own heap allocation.
  auto& impl = *bridge->impl_;
  impl.config = std::move(config);
  impl.server.set_payload_max_length(kMaxRequestBytes);
  // Headers and body leave in separate writes; without this each answer waits out a delayed ACK.
  impl.server.set_tcp_nodelay(true);
  impl.server.set_pre_routing_handler(
      [&impl](const httplib::Request& req, httplib::Response& res) { return impl.screen(req, res); });
  impl.server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    res.set_header("Content-Security-Policy", kCsp);
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
  });
  impl.server.Post(R"(/ipc/([A-Za-z0-9_]+))", [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.serve_ipc(req, res);
  });
  impl.server.Get(
      R"(/.*)", [&impl](const httplib::Request& req, httplib::Response& res) { impl.serve_asset(req, res); });
  // The system picks the port. Binding happens here rather than in the thread so that a failure
  // can be returned and `port` is known before host_allowed() needs it.
  int port = impl.server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return std::unexpected("cannot bind 127.0.0.1");
  impl.port = static_cast<uint16_t>(port);
  bridge->port_ = impl.port;
  bridge->token_ = impl.config.token;
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  return bridge;
}

// Unpacks in steps of 16 KiB. The decoder moves next_in and lowers avail_in itself, and a full
// buffer simply leads to another round.
std::expected<std::string, std::string> brotli_decompress(std::span<const uint8_t> data) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected("brotli: out of memory");
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  uint8_t buf[16384];
  while (true) {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = buf;
    auto r = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return out;
    // The whole input was given at the start, so a decoder that wants more with none left means
    // truncated data; without this test the loop would not end.
    if (r == BROTLI_DECODER_RESULT_ERROR || (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0))
      return std::unexpected("brotli: corrupt data");
  }
}

// Runs to the end of the longer text without leaving early, so the time taken does not tell where
// the first difference lies. Lengths count too: "ab" and "ab" plus a zero byte differ in no padded
// byte, but diff starts at 1.
bool constant_time_equal(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

}  // namespace orvanta::platform
