#include "base/text.h"

#include <fmt/format.h>

namespace orvanta::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The start of the sequence that ends just before `end`, if it is well-formed and starts after `floor`.
bool decode_before(std::string_view s, size_t floor, size_t end, char32_t& cp, size_t& start) {
  start = end - 1;
  while (start > floor && end - start < 4 && (static_cast<unsigned char>(s[start]) >> 6) == 0x2) --start;
  size_t len = 0;
  return decode_at(s, start, cp, len) && start + len == end;
}

}  // namespace

bool decode_at(std::string_view s, size_t i, char32_t& cp, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    len = 1;
    return true;
  }
  if ((b0 >> 5) == 0x6) {
    cp = b0 & 0x1f, len = 2, min = 0x80;
  } else if ((b0 >> 4) == 0xe) {
    cp = b0 & 0x0f, len = 3, min = 0x800;
  } else if ((b0 >> 3) == 0x1e) {
    cp = b0 & 0x07, len = 4, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b >> 6) != 0x2) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  return cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::string trim_unicode(std::string_view s) {
  size_t begin = 0;
  char32_t cp = 0;
  size_t len = 0;
  while (begin < s.size() && decode_at(s, begin, cp, len) && is_white_space(cp)) begin += len;
  size_t end = s.size();
  size_t start = 0;
  while (end > begin && decode_before(s, begin, end, cp, start) && is_white_space(cp)) end = start;
  return std::string(s.substr(begin, end - begin));
}

bool valid_utf8(std::string_view s) {
  char32_t cp = 0;
  size_t len = 0;
  for (size_t i = 0; i < s.size(); i += len)
    if (!decode_at(s, i, cp, len)) return false;
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // One U+FFFD for each maximal prefix of a sequence that cannot be completed, as lossy decoders do.
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
      out.push_back(static_cast<char>(b0));
      ++i;
      continue;
    }
    size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      if (b0 == 0xe0) lo = 0xa0;
      if (b0 == 0xed) hi = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      if (b0 == 0xf0) lo = 0x90;
      if (b0 == 0xf4) hi = 0x8f;
    } else {
      out.append(kReplacement);
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k <= need && i + k < s.size(); ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) break;
    }
    if (k == need + 1) {
      out.append(s.substr(i, k));
    } else {
      out.append(kReplacement);
    }
    i += k;
  }
  return out;
}

std::string truncate_utf8(std::string_view s, size_t max_bytes) {
  constexpr std::string_view kEllipsis = "\xE2\x80\xA6";
  if (s.size() <= max_bytes) return std::string(s);
  if (max_bytes < kEllipsis.size()) return {};
  size_t end = max_bytes - kEllipsis.size();
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return std::string(s.substr(0, end)) + std::string(kEllipsis);
}

std::string escape_control(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7f) {
      out += fmt::format("\\x{:02x}", b);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace orvanta::text
