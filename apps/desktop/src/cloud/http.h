#pragma once
// One blocking HTTP request with an overall time-out. Each thread keeps its own client, so a worker's
// requests reuse its connection.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

typedef struct _GProxyResolver GProxyResolver;

namespace orvanta::http {

struct Response {
  long status = 0;
  std::string body;
  std::string body_error;  // set when the status arrived but the body could not be read whole
};

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  std::chrono::milliseconds timeout{10'000};
  size_t max_body = 1 << 20;  // a larger body is a read failure, never buffered
};

// The response, or the transport error (no status arrived).
std::expected<Response, std::string> perform(const Request& request);

// Proxies come from the environment, as command-line HTTP clients take them (http_proxy, https_proxy,
// all_proxy, no_proxy); none (nullptr) means direct. The desktop's proxy modules are never loaded. The caller
// owns the reference.
GProxyResolver* environment_proxies();

}  // namespace orvanta::http
