#include "cloud/backend.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "build_settings.h"
#include "cloud/http.h"

namespace orvanta::backend {
namespace {

using text::trim;
using text::valid_utf8;

}  // namespace

std::optional<std::string> env_non_empty(const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* v = std::getenv(name);
    if (!v || !valid_utf8(v)) continue;
    std::string t(trim(v));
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
  register_secret(anon_key);
  return SupabaseConfig{base_url, anon_key};
}

std::string request_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  return std::string(base_url) + std::string(path);
}

std::expected<std::string, std::string> call(const SupabaseConfig& config, std::string_view path,
                                             const nlohmann::json& body, std::chrono::milliseconds timeout,
                                             const std::optional<std::string>& device_token_header) {
  http::Request req;
  req.url = request_url(config.base_url, path);
  req.headers = {"apikey: " + config.anon_key, "Authorization: Bearer " + config.anon_key};
  if (device_token_header) req.headers.push_back("X-Device-Token: " + *device_token_header);
  req.headers.push_back("Content-Type: application/json");
  // nlohmann::json keeps members sorted by key; text that is not UTF-8 goes out repaired, never throws.
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.timeout = timeout;
  req.max_body = kMaxBodyBytes;
  auto res = http::perform(req);
  if (!res) return std::unexpected("transport: " + res.error());
  if (res->status >= 400)
    return std::unexpected("HTTP " + std::to_string(res->status) + ": " +
                           (res->body_error.empty() ? res->body : ""));
  if (!res->body_error.empty()) return std::unexpected("read body: " + res->body_error);
  return std::move(res->body);
}

std::expected<std::string, std::string> rpc(const SupabaseConfig& config, std::string_view function,
                                            const nlohmann::json& body, std::chrono::milliseconds timeout) {
  return call(config, "/rest/v1/rpc/" + std::string(function), body, timeout);
}

namespace {

constexpr int kShapeDepth = 4;

std::string shape_of(const nlohmann::json& v, int depth) {
  if (depth == 0) return "…";
  if (v.is_object()) {
    std::string out = "{";
    for (const auto& [key, value] : v.items()) {
      if (out.size() > 1) out += ",";
      out += nlohmann::json(key).dump() + ":" + shape_of(value, depth - 1);
    }
    return out + "}";
  }
  if (v.is_array()) {
    if (v.empty()) return "[]";
    std::string more = v.size() > 1 ? fmt::format(", … {} items", v.size()) : "";
    return "[" + shape_of(v.front(), depth - 1) + more + "]";
  }
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "boolean";
  if (v.is_null()) return "null";
  return "number";
}

}  // namespace

std::string body_shape(const std::string& body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fmt::format("{} bytes, not JSON", body.size());
  return shape_of(parsed, kShapeDepth);
}

std::expected<nlohmann::json, std::string> parse_json(std::string_view label, const std::string& body,
                                                      BodyInErrors shown) {
  try {
    return nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Not only parse_error: a number too large for a double (1e999) is reported as out_of_range.
    std::string what = e.what();
    // Drop the library's "[json.exception.<kind>.N] " tag; the rest says what went wrong.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != std::string::npos)
      what.erase(0, close + 2);
    std::string shown_body = shown == BodyInErrors::Shape ? body_shape(body) : body;
    return std::unexpected(std::string(label) + ": " + what + " (body: " + shown_body + ")");
  }
}

}  // namespace orvanta::backend
