#pragma once
// The part of PostgREST's query language that the dashboard speaks, read from a request's query parameters:
// select=a,b,c (or *), COLUMN=eq.VALUE filters (all must hold), order=a.desc,b.asc[.nullsfirst|.nullslast],
// limit=N and offset=N. Anything else is refused with PostgREST's error shape. The deployable backend's tests
// read queries with this too, to run them on PostgreSQL.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvanta::devbackend {

struct RestFilter {
  std::string column;
  std::string value;  // the text after "eq."
};

struct RestOrder {
  std::string column;
  bool descending = false;
  std::optional<bool>
      nulls_first;  // unset: PostgreSQL's default (last when ascending, first when descending)
};

struct RestQuery {
  std::vector<std::string> select;  // empty: every column ("*")
  std::vector<RestFilter> filters;
  std::vector<RestOrder> order;
  std::optional<int64_t> limit;
  std::optional<int64_t> offset;
};

// A refusal as PostgREST words it.
struct RestError {
  int status = 400;
  std::string code;
  std::string message;
};

using QueryParams = std::vector<std::pair<std::string, std::string>>;

std::expected<RestQuery, RestError> parse_rest_query(const QueryParams& params);

// "a=1&b=x%20y" as decoded pairs ('+' is a space, as URLSearchParams writes it).
QueryParams split_query_string(std::string_view text);

// Letters, digits and "_", not starting with a digit: the only names a query may use.
bool is_plain_name(std::string_view name);

// PostgreSQL's input of a uuid (32 hex digits, a hyphen allowed after any group of four, braces around it
// all), written canonically; and of a boolean (t, true, yes, on, 1, f, false, no, off, 0, prefixes, any
// case).
std::optional<std::string> parse_pg_uuid(std::string_view text);
std::optional<bool> parse_pg_bool(std::string_view text);

}  // namespace orvanta::devbackend
