#include "backend.h"

#include <curl/curl.h>

#include <cstdlib>
#include <mutex>

namespace orvanta::backend {
namespace {

std::string trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    i += len;
  }
  return true;
}

struct BodySink {
  std::string text;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t n = size * count;
  if (sink->text.size() + n > kMaxBodyBytes) {
    sink->too_large = true;
    return 0;  // makes curl stop with a write error
  }
  sink->text.append(data, n);
  return n;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Headers {
  curl_slist* list = nullptr;
  void add(const std::string& h) { list = curl_slist_append(list, h.c_str()); }
  ~Headers() { curl_slist_free_all(list); }
};

}  // namespace

std::optional<std::string> env_non_empty(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) continue;
    std::string t = trim(v);
    if (!t.empty()) return t;
  }
  return std::nullopt;
}

std::optional<SupabaseConfig> load_config() {
  auto url = env_non_empty("ORVANTA_SUPABASE_URL", "VITE_SUPABASE_URL");
  auto key = env_non_empty("ORVANTA_SUPABASE_ANON_KEY", "VITE_SUPABASE_ANON_KEY");
  std::string base_url = url ? *url : ORVANTA_BUILD_SUPABASE_URL;
  std::string anon_key = key ? *key : ORVANTA_BUILD_SUPABASE_ANON_KEY;
  if (base_url.empty() || anon_key.empty()) return std::nullopt;
  return SupabaseConfig{base_url, anon_key};
}

// The path has to bring its own leading slash: "host//" and "/rest" give "host/rest".
std::string request_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::expected<std::string, std::string> call(const SupabaseConfig& config, std::string_view path,
                                             const nlohmann::json& body, std::chrono::milliseconds timeout,
                                             const std::optional<std::string>& device_token_header) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected("transport: cannot create an HTTP client");
  std::string url = request_url(config.base_url, path);
  std::string payload = body.dump();  // nlohmann::json keeps members sorted by key
  Headers headers;
  headers.add("apikey: " + config.anon_key);
  headers.add("Authorization: Bearer " + config.anon_key);
  if (device_token_header) headers.add("X-Device-Token: " + *device_token_header);
  headers.add("Content-Type: application/json");
  BodySink sink;
  char error[CURL_ERROR_SIZE] = {0};
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (rc != CURLE_OK && status == 0)
    return std::unexpected("transport: " + std::string(error[0] ? error : curl_easy_strerror(rc)));
  if (status >= 400)
    return std::unexpected("HTTP " + std::to_string(status) + ": " + (rc == CURLE_OK ? sink.text : ""));
  if (sink.too_large)
    return std::unexpected("read body: response body exceeds " + std::to_string(kMaxBodyBytes) + " bytes");
  if (rc != CURLE_OK)
    return std::unexpected("read body: " + std::string(error[0] ? error : curl_easy_strerror(rc)));
  return sink.text;
}

std::expected<std::string, std::string> rpc(const SupabaseConfig& config, std::string_view function,
                                            const nlohmann::json& body, std::chrono::milliseconds timeout) {
  return call(config, "/rest/v1/rpc/" + std::string(function), body, timeout);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view label, const std::string& body) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::parse_error& e) {
    std::string what = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag; the rest says what went wrong.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what.erase(0, close + 2);
    return std::unexpected(std::string(label) + ": " + what + " (body: " + body + ")");
  }
}

}  // namespace orvanta::backend
