#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace orvanta::helperd {

inline constexpr std::size_t kMaxFrameBytes = 4096;  // newline not counted
inline constexpr std::size_t kReadBufferBytes = 8192;
inline constexpr std::size_t kReplyCapacity = 128;

// Sent, and nothing else, to a peer that fails the peer check.
inline constexpr std::string_view kRefusal = "{\"ok\":false,\"error\":\"unauthorized\"}\n";
static_assert(kRefusal.size() == 36);
// Sent if a Response cannot be encoded.
inline constexpr std::string_view kEncodeFallback = "{\"ok\":false}";

// In declaration order, which is the order listed when an unknown value is refused.
enum class RequestOp { enable, ping, disable };

struct Request {
  RequestOp op;
};

struct Response {
  bool ok = true;
  std::optional<std::string> error;

  static Response success() { return {}; }
  static Response failure(std::string text) { return {false, std::move(text)}; }
};

// A JSON object with exactly one member, "op", naming a RequestOp. Anything else yields the reader's
// description of the fault.
std::expected<Request, std::string> parse_request(std::string_view frame);

// Compact JSON, "ok" then "error" when present, followed by a newline.
std::string encode_reply(const Response& response);


// True when the (valid UTF-8) text is empty or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace orvanta::helperd
