#pragma once
// The backend contract: where its address and key come from, how a call is formed and how an answer is read.
// Every call is one blocking POST; callers own their timing and back-off.
#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::backend {

struct SupabaseConfig {
  std::string base_url;
  std::string anon_key;
};

inline constexpr std::chrono::milliseconds kRpcTimeout{10'000};
inline constexpr std::chrono::milliseconds kOfflineTimeout{3'000};
inline constexpr std::chrono::milliseconds kSupportTimeout{20'000};
// Backend answers are small JSON values; anything larger is refused rather than buffered.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The first of the two variables that is set and not blank, trimmed.
std::optional<std::string> env_non_empty(const char* first, const char* second);

// Environment first, then the build settings; absent when neither gives a value.
std::optional<SupabaseConfig> load_config();

// base_url without its trailing '/' characters, then path.
std::string request_url(std::string_view base_url, std::string_view path);

// POSTs body (members in ascending key order) and returns the response body, or
// "transport: {error}", "HTTP {status}: {body}", "read body: {error}".
std::expected<std::string, std::string> call(
    const SupabaseConfig& config, std::string_view path, const nlohmann::json& body,
    std::chrono::milliseconds timeout, const std::optional<std::string>& device_token_header = std::nullopt);

// A database function under /rest/v1/rpc/.
std::expected<std::string, std::string> rpc(const SupabaseConfig& config, std::string_view function,
                                            const nlohmann::json& body,
                                            std::chrono::milliseconds timeout = kRpcTimeout);

// Strict parse of a whole body; failure text "{label}: {parse error} (body: {body})".
// How a body appears in a parse error: as it came, or only its shape where it may carry a secret.
enum class BodyInErrors { Verbatim, Shape };
std::expected<nlohmann::json, std::string> parse_json(std::string_view label, const std::string& body,
                                                      BodyInErrors shown = BodyInErrors::Verbatim);

// A body's JSON shape — member names and value types, never a value — or its size when it is not JSON.
std::string body_shape(const std::string& body);

}  // namespace orvanta::backend
