#include "http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace orvanta::http {
namespace {

struct BodySink {
  std::string text;
  size_t max = 0;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->text.size() + n > sink->max) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->text.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// A connection that has waited this long is not used again (a poll every 2 s, a heartbeat every 15 s and a
// name sync every 2 min all stay on theirs).
constexpr long kMaxConnectionAgeSecs = 300;

using Handle = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

// One client per thread, kept between requests: its connection cache lets a worker loop reuse its
// connection (and TLS session) instead of opening one per request. A connection that broke is replaced by
// curl on the next request.
CURL* thread_handle() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  thread_local Handle handle(curl_easy_init(), curl_easy_cleanup);
  if (handle) curl_easy_reset(handle.get());  // every option from scratch; the connections stay
  return handle.get();
}

}  // namespace

std::expected<Response, std::string> perform(const Request& request) {
  CURL* h = thread_handle();
  if (!h) return std::unexpected("cannot create an HTTP client");
  HeaderList headers;
  for (const auto& h : request.headers) headers.list = curl_slist_append(headers.list, h.c_str());
  BodySink sink{.max = request.max_body};
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kMaxConnectionAgeSecs);
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h);
  // The handle outlives this call: nothing may keep pointing at this frame's buffers.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string message = error[0] ? error : curl_easy_strerror(rc);
  if (rc != CURLE_OK && status == 0) return std::unexpected(message);
  Response response{status, std::move(sink.text), ""};
  if (sink.too_large) {
    response.body_error = "response body exceeds " + std::to_string(request.max_body) + " bytes";
  } else if (rc != CURLE_OK) {
    response.body_error = message;
  }
  return response;
}

}  // namespace orvanta::http
