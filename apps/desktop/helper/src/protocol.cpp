/*
 * Turns one request frame into a Request and a Response into one reply line, and tests text for
 * being blank. A frame passes through JSON parsing, then checks of the top-level type, of the
 * member names and of the value of `op`, and the first check that fails supplies the error text.
 * Parser exceptions end here as error values. The functions share no state, so they can be called
 * in any order.
 */
#include "protocol.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace orvanta::helperd {

namespace {

using nlohmann::json;

std::string_view kind_of(const json& value) {
  switch (value.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::null:
      return "null";
    // The parser has three number types, signed, unsigned and floating-point, and all of them land
    // here.
    default:
      return "number";
  }
}

// The reader's own messages start with "[json.exception.<kind>.<id>] "; the rest is the useful part.
std::string reader_message(const json::exception& e) {
  std::string_view what = e.what();
  if (auto close = what.find("] "); what.starts_with('[') && close != std::string_view::npos) {
    what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace

std::expected<Request, std::string> parse_request(std::string_view frame) {
  // The DOM keeps only the last of repeated keys, so the top-level keys are collected while parsing.
  std::vector<std::string> keys;
  json value;
  try {
    // Keys of the outermost object arrive at depth 1, those of nested objects deeper. Returning
    // true keeps every parsed value. For {"op":"ping","op":"enable"} the value holds only
    // "enable", but `keys` holds "op" twice, so the frame is refused.
    value = json::parse(frame, [&keys](int depth, json::parse_event_t event, json& parsed) {
      if (event == json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
      return true;
    });
  } catch (const json::exception& e) {
    return std::unexpected(reader_message(e));
  }
  if (!value.is_object()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected an object with the member `op`", kind_of(value)));
  }
  bool seen_op = false;
  for (const auto& key : keys) {
    if (key != "op") return std::unexpected(fmt::format("unknown field `{}`, expected `op`", key));
    if (seen_op) return std::unexpected(std::string("duplicate field `op`"));
    seen_op = true;
  }
  if (!seen_op) return std::unexpected(std::string("missing field `op`"));

  // Cannot throw: the loop above has shown that the key exists.
  const json& op = value.at("op");
  if (!op.is_string()) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected one of `enable`, `ping`, `disable`", kind_of(op)));
  }
  const auto& name = op.get_ref<const std::string&>();
  if (name == "enable") return Request{RequestOp::enable};
  if (name == "ping") return Request{RequestOp::ping};
  if (name == "disable") return Request{RequestOp::disable};
  return std::unexpected(
      fmt::format("unknown variant `{}`, expected one of `enable`, `ping`, `disable`", name));
}

std::string encode_reply(const Response& response) {
  std::string out;
  out.reserve(kReplyCapacity);
  try {
    // The ordered variant keeps insertion order; plain json sorts its keys and would put "error"
    // before "ok".
    nlohmann::ordered_json body;
    body["ok"] = response.ok;
    if (response.error) body["error"] = *response.error;
    // Indent -1 keeps the reply on one line. Invalid UTF-8 in the error text becomes U+FFFD
    // instead of throwing.
    out = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (...) {
    out = kEncodeFallback;
  }
  out.push_back('\n');
  return out;
}

bool is_blank(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    std::size_t len;
    // The lead byte gives the sequence length and the top bits of the code point.
    if (s[i] < 0x80) {
      cp = s[i], len = 1;
    } else if (s[i] < 0xE0) {
      cp = s[i] & 0x1F, len = 2;
    } else if (s[i] < 0xF0) {
      cp = s[i] & 0x0F, len = 3;
    } else {
      cp = s[i] & 0x07, len = 4;
    }
    if (i + len > text.size()) return false;
    // Each continuation byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the
    // ideographic space.
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    const bool space = (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
                       (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
                       cp == 0x205F || cp == 0x3000;
    if (!space) return false;
    i += len;
  }
  return true;
}

}  // namespace orvanta::helperd
