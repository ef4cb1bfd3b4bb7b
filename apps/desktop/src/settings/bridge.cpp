#include "settings/bridge.h"

#include <brotli/decode.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "base/ids.h"
#include "base/log.h"

namespace orvanta::platform {
namespace {

// Any local account can reach the port before it knows the token: every resource a client can make the
// bridge hold is bounded. A request line and headers past 8 KiB, a body past 64 KiB, a connection silent for
// a few seconds each end the request; one epoll thread serves thousands of waiting connections.
constexpr size_t kMaxHeaderBytes = 8 * 1024;
constexpr size_t kMaxBodyBytes = 64 * 1024;
constexpr size_t kConnectionMemory = 32 * 1024;
constexpr unsigned kMaxConnections = 4096;
constexpr unsigned kIdleTimeoutSecs = 5;
// Enough descriptors for kMaxConnections and the agent's own.
constexpr rlim_t kWantedDescriptors = kMaxConnections + 1024;

constexpr const char* kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr const char* kTextPlain = "text/plain; charset=utf-8";

bool accepts_brotli(const char* header) {
  std::string enc = header ? header : "";
  size_t pos = 0;
  while (pos <= enc.size()) {
    size_t end = enc.find(',', pos);
    if (end == std::string::npos) end = enc.size();
    std::string item = enc.substr(pos, end - pos);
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

// What one response carries besides its body.
struct ResponseMeta {
  unsigned status = 200;
  std::string content_type = kTextPlain;
  bool brotli = false;
  bool no_store = false;
};

MHD_Result send(MHD_Connection* c, const ResponseMeta& r, MHD_Response* response) {
  if (!response) return MHD_NO;
  MHD_add_response_header(response, "Content-Type", r.content_type.c_str());
  MHD_add_response_header(response, "Content-Security-Policy", kCsp);
  MHD_add_response_header(response, "X-Frame-Options", "DENY");
  MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
  MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
  if (r.brotli) MHD_add_response_header(response, "Content-Encoding", "br");
  if (r.no_store) MHD_add_response_header(response, "Cache-Control", "no-store");
  MHD_Result queued = MHD_queue_response(c, r.status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result send_text(MHD_Connection* c, unsigned status, const std::string& text, ResponseMeta r = {}) {
  r.status = status;
  return send(
      c, r,
      MHD_create_response_from_buffer(text.size(), const_cast<char*>(text.data()), MHD_RESPMEM_MUST_COPY));
}

MHD_Result count_header(void* total, MHD_ValueKind, const char* key, const char* value) {
  *static_cast<size_t*>(total) += std::strlen(key) + (value ? std::strlen(value) : 0) + 4;
  return MHD_YES;
}

size_t header_bytes(MHD_Connection* c, const char* url) {
  size_t total = std::strlen(url);
  MHD_get_connection_values(c, MHD_HEADER_KIND, count_header, &total);
  return total;
}

std::string header(MHD_Connection* c, const char* name) {
  const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
  return v ? std::string(v) : std::string();
}

// A command's answer arrives on whatever thread finished it; the connection waits suspended meanwhile.
struct Pending {
  std::mutex mutex;
  std::optional<CommandResult> result;
  bool resumed = false;
};

// One request's state, from its headers to its completion.
struct Exchange {
  std::string body;
  bool admitted = false;
  std::shared_ptr<Pending> pending;
};

}  // namespace

struct CommandBridge::Impl {
  BridgeConfig config;
  uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  // Connections waiting for a command, so that stopping can answer them first.
  std::mutex waiting_mutex;
  std::set<MHD_Connection*> waiting;

  bool host_allowed(MHD_Connection* c) const {
    std::string host = header(c, "Host");
    std::string p = std::to_string(port);
    return host == "127.0.0.1:" + p || host == "localhost:" + p;
  }

  bool origin_allowed(MHD_Connection* c) const {
    const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
    if (!origin) return true;
    std::string p = std::to_string(port);
    return origin == "http://127.0.0.1:" + p || origin == "http://localhost:" + p;
  }

  bool authorized(MHD_Connection* c) const {
    std::string auth = header(c, "Authorization");
    const std::string prefix = "Bearer ";
    if (!auth.starts_with(prefix)) return false;
    return constant_time_equal(std::string_view(auth).substr(prefix.size()), config.token);
  }

  // The checks made before anything of the body is read; nullopt lets the request in.
  std::optional<MHD_Result> screen(MHD_Connection* c, const std::string& method, const char* url) {
    if (header_bytes(c, url) > kMaxHeaderBytes)
      return send_text(c, MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "request header fields too large");
    if (!host_allowed(c) || !origin_allowed(c)) return send_text(c, MHD_HTTP_FORBIDDEN, "forbidden");
    bool ipc = std::string_view(url).starts_with("/ipc/");
    if (ipc && !authorized(c)) return send_text(c, MHD_HTTP_UNAUTHORIZED, "unauthorized");
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
    if (length && std::strtoull(length, nullptr, 10) > kMaxBodyBytes)
      return send_text(c, MHD_HTTP_CONTENT_TOO_LARGE, "request body too large");
    if (!(method == "GET" && !ipc) && !(method == "POST" && ipc))
      return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
    return std::nullopt;
  }

  MHD_Result serve_asset(MHD_Connection* c, std::string path) const {
    if (path == "/") path = "/index.html";
    for (const auto& asset : config.assets) {
      if (asset.path != path) continue;
      ResponseMeta r{.content_type = asset.content_type};
      if (accepts_brotli(MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Accept-Encoding"))) {
        r.brotli = true;
        return send(
            c, r,
            MHD_create_response_from_buffer(asset.brotli.size(), const_cast<uint8_t*>(asset.brotli.data()),
                                            MHD_RESPMEM_PERSISTENT));
      }
      auto body = brotli_decompress(asset.brotli);
      if (!body) return send_text(c, MHD_HTTP_INTERNAL_SERVER_ERROR, "asset unreadable");
      return send(c, r, MHD_create_response_from_buffer(body->size(), body->data(), MHD_RESPMEM_MUST_COPY));
    }
    return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
  }

  static bool valid_command_name(std::string_view name) {
    if (name.empty()) return false;
    for (char ch : name)
      if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return false;
    return true;
  }

  // Hands the command to the main thread and suspends the connection until its answer arrives.
  MHD_Result start_command(MHD_Connection* c, Exchange& ex, const std::string& command) {
    nlohmann::json args =
        ex.body.empty() ? nlohmann::json::object() : nlohmann::json::parse(ex.body, nullptr, false);
    if (args.is_discarded() || !args.is_object())
      return send_text(c, MHD_HTTP_BAD_REQUEST, "arguments must be a JSON object", {.no_store = true});
    ex.pending = std::make_shared<Pending>();
    {
      std::lock_guard lock(waiting_mutex);
      waiting.insert(c);
    }
    MHD_suspend_connection(c);
    auto answer = std::make_shared<Answer>(this, c, ex.pending);
    config.dispatch([answer, handler = config.handler, command, args] {
      try {
        handler(command, args, [answer](CommandResult r) { answer->set(std::move(r)); });
      } catch (const std::exception& e) {
        answer->set(std::unexpected(std::string("command failed: ") + e.what()));
      }
    });
    return MHD_YES;
  }

  MHD_Result finish_command(MHD_Connection* c, Exchange& ex) {
    CommandResult result = std::unexpected("command ended without an answer");
    {
      std::lock_guard lock(ex.pending->mutex);
      if (ex.pending->result) result = std::move(*ex.pending->result);
    }
    if (!result) return send_text(c, MHD_HTTP_BAD_REQUEST, result.error(), {.no_store = true});
    std::string body = result->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    return send_text(c, MHD_HTTP_OK, body, {.content_type = "application/json", .no_store = true});
  }

  // Sets a command's answer once and wakes its connection; an answer that never comes still answers.
  struct Answer {
    Impl* impl;
    MHD_Connection* connection;
    std::shared_ptr<Pending> pending;
    std::once_flag once;
    Answer(Impl* i, MHD_Connection* c, std::shared_ptr<Pending> p)
        : impl(i), connection(c), pending(std::move(p)) {}
    ~Answer() { set(std::unexpected("command ended without an answer")); }
    void set(CommandResult r) {
      std::call_once(once, [&] {
        {
          std::lock_guard lock(pending->mutex);
          pending->result = std::move(r);
        }
        impl->resume(connection, *pending);
      });
    }
  };

  void resume(MHD_Connection* c, Pending& p) {
    std::lock_guard lock(waiting_mutex);
    if (!waiting.erase(c)) return;  // stopping answered it already
    p.resumed = true;
    MHD_resume_connection(c);
  }

  MHD_Result handle(MHD_Connection* c, const char* url, const char* method, const char* upload,
                    size_t* upload_size, void** state) {
    auto* ex = static_cast<Exchange*>(*state);
    if (!ex) {
      auto fresh = std::make_unique<Exchange>();
      if (auto refused = screen(c, method, url)) return *refused;
      fresh->admitted = true;
      *state = fresh.release();
      return MHD_YES;
    }
    if (*upload_size > 0) {
      if (ex->body.size() + *upload_size > kMaxBodyBytes) return MHD_NO;  // a chunked body past the limit
      ex->body.append(upload, *upload_size);
      *upload_size = 0;
      return MHD_YES;
    }
    if (ex->pending) return finish_command(c, *ex);
    std::string path(url);
    if (!path.starts_with("/ipc/")) return serve_asset(c, path);
    std::string command = path.substr(5);
    if (!valid_command_name(command)) return send_text(c, MHD_HTTP_NOT_FOUND, "not found");
    return start_command(c, *ex, command);
  }
};

namespace {

MHD_Result on_request(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                      const char* upload, size_t* upload_size, void** state) {
  return static_cast<CommandBridge::Impl*>(cls)->handle(c, url, method, upload, upload_size, state);
}

void on_completed(void*, MHD_Connection*, void** state, MHD_RequestTerminationCode) {
  delete static_cast<Exchange*>(*state);
  *state = nullptr;
}

// The default soft limit (often 1024 descriptors) would let held connections starve the page.
void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= kWantedDescriptors) return;
  lim.rlim_cur =
      lim.rlim_max == RLIM_INFINITY ? kWantedDescriptors : std::min(lim.rlim_max, kWantedDescriptors);
  (void)::setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

CommandBridge::~CommandBridge() {
  stop();
}

void CommandBridge::stop() {
  if (!impl_ || !impl_->daemon) return;
  {
    // A suspended connection must be resumed before the server stops.
    std::lock_guard lock(impl_->waiting_mutex);
    for (auto* c : impl_->waiting) MHD_resume_connection(c);
    impl_->waiting.clear();
  }
  MHD_stop_daemon(impl_->daemon);
  impl_->daemon = nullptr;
}

std::expected<std::unique_ptr<CommandBridge>, std::string> start_bridge(BridgeConfig config) {
  if (config.token.empty()) config.token = ids::random_hex(32);
  register_secret(config.token);
  raise_descriptor_limit();
  std::unique_ptr<CommandBridge> bridge(new CommandBridge());
  bridge->impl_ = std::make_unique<CommandBridge::Impl>();
  auto& impl = *bridge->impl_;
  impl.config = std::move(config);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  impl.daemon = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME, 0, nullptr, nullptr, on_request, &impl,
      MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&addr), MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSecs,
      MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr, MHD_OPTION_END);
  if (!impl.daemon) return std::unexpected("cannot bind 127.0.0.1");
  const MHD_DaemonInfo* info = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT);
  if (!info || info->port == 0) return std::unexpected("cannot learn the bridge's port");
  impl.port = info->port;
  bridge->port_ = impl.port;
  bridge->token_ = impl.config.token;
  return bridge;
}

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
    if (r == BROTLI_DECODER_RESULT_ERROR || (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && avail_in == 0))
      return std::unexpected("brotli: corrupt data");
  }
}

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
