/*
 * Trims, lower-cases, counts and cuts text, and measures JSON, with no state kept between calls.
 * Counting and cutting share one test for UTF-8 continuation bytes, so they agree on where a
 * character starts.
 */
#include "text_limits.h"

namespace orvanta::devbackend {
namespace {

// Continuation bytes look like 10xxxxxx: 0xA9 does, the lead byte 0xC3 does not.
bool continues(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

std::string trim_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n";
  size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return std::string(text.substr(first, text.find_last_not_of(kSpace) - first + 1));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

size_t utf8_chars(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += continues(c) ? 0 : 1;
  return n;
}

std::string utf8_prefix(std::string_view text, size_t chars) {
  size_t seen = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (continues(static_cast<unsigned char>(text[i]))) continue;
    // Cutting just before the next character starts keeps sequences whole: "éab" cut to 2 gives
    // the three bytes of "éa".
    if (seen == chars) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

// Recurses so that the spaces inside nested values count too: {"a":1,"b":2} is 2 for the braces, 6
// for each member and 2 for the separator, 16 in all.
size_t jsonb_text_bytes(const nlohmann::ordered_json& value) {
  if (value.is_object()) {
    size_t n = 2;  // {}
    for (const auto& [key, item] : value.items())
      n += nlohmann::ordered_json(key).dump().size() + 2 + jsonb_text_bytes(item);  // "key": value
    return value.empty() ? n : n + 2 * (value.size() - 1);                          // ", "
  }
  if (value.is_array()) {
    size_t n = 2;
    for (const auto& item : value) n += jsonb_text_bytes(item);
    return value.empty() ? n : n + 2 * (value.size() - 1);
  }
  return value.dump().size();
}

}  // namespace orvanta::devbackend
