#include "rest_query.h"

#include <fmt/core.h>

#include <charconv>

namespace orvanta::devbackend {
namespace {

RestError parse_error(const std::string& what, const std::string& text) {
  return RestError{400, "PGRST100", fmt::format("failed to parse {} ({})", what, text)};
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

std::optional<int64_t> count(std::string_view text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::expected<std::vector<std::string>, RestError> parse_select(const std::string& text) {
  if (text == "*") return std::vector<std::string>{};
  std::vector<std::string> columns = split(text, ',');
  for (const std::string& c : columns)
    if (!is_plain_name(c)) return std::unexpected(parse_error("select parameter", text));
  return columns;
}

std::expected<std::vector<RestOrder>, RestError> parse_order(const std::string& text) {
  std::vector<RestOrder> order;
  for (const std::string& term : split(text, ',')) {
    std::vector<std::string> parts = split(term, '.');
    RestOrder o{.column = parts[0]};
    bool ok = is_plain_name(o.column) && parts.size() <= 3;
    for (size_t i = 1; ok && i < parts.size(); ++i) {
      const std::string& p = parts[i];
      if (i == 1 && (p == "asc" || p == "desc"))
        o.descending = p == "desc";
      else if (i == parts.size() - 1 && (p == "nullsfirst" || p == "nullslast"))
        o.nulls_first = p == "nullsfirst";
      else
        ok = false;
    }
    if (!ok) return std::unexpected(parse_error("order", text));
    order.push_back(o);
  }
  return order;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

bool is_plain_name(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
      return false;
  return true;
}

std::optional<std::string> parse_pg_uuid(std::string_view text) {
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  std::string hex;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '-' && !hex.empty() && hex.size() % 4 == 0 && hex.size() < 32 && text[i - 1] != '-') continue;
    if (hex_value(c) < 0) return std::nullopt;
    hex.push_back(static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c));
  }
  if (hex.size() != 32) return std::nullopt;
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4),
                     hex.substr(16, 4), hex.substr(20));
}

std::optional<bool> parse_pg_bool(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  std::string t;
  for (char c : text) t.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  auto prefix_of = [&](std::string_view word, size_t at_least) {
    return t.size() >= at_least && t.size() <= word.size() && word.starts_with(t);
  };
  if (t == "1" || prefix_of("true", 1) || prefix_of("yes", 1) || t == "on") return true;
  if (t == "0" || prefix_of("false", 1) || prefix_of("no", 1) || prefix_of("off", 2)) return false;
  return std::nullopt;
}

std::expected<RestQuery, RestError> parse_rest_query(const QueryParams& params) {
  RestQuery q;
  for (const auto& [key, value] : params) {
    if (key == "select") {
      auto columns = parse_select(value);
      if (!columns) return std::unexpected(columns.error());
      q.select = *columns;
    } else if (key == "order") {
      auto order = parse_order(value);
      if (!order) return std::unexpected(order.error());
      q.order = *order;
    } else if (key == "limit" || key == "offset") {
      auto n = count(value);
      if (!n) return std::unexpected(parse_error(key + " parameter", value));
      (key == "limit" ? q.limit : q.offset) = *n;
    } else if (key == "and" || key == "or" || key == "not") {
      return std::unexpected(parse_error("logic tree", value));
    } else if (!is_plain_name(key) || !value.starts_with("eq.")) {
      return std::unexpected(parse_error("filter", value));
    } else {
      q.filters.push_back({key, value.substr(3)});
    }
  }
  return q;
}

QueryParams split_query_string(std::string_view text) {
  QueryParams params;
  if (text.empty()) return params;
  for (const std::string& pair : split(text, '&')) {
    size_t eq = pair.find('=');
    if (eq == std::string::npos)
      params.emplace_back(decode(pair), "");
    else
      params.emplace_back(decode(std::string_view(pair).substr(0, eq)),
                          decode(std::string_view(pair).substr(eq + 1)));
  }
  return params;
}

}  // namespace orvanta::devbackend
