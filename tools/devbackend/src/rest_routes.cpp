// The tables and the view a signed-in owner reads under /rest/v1/, and the one delete the dashboard makes
// (a device), answering as PostgREST over the deployable backend does: the same columns, rows limited as its
// row-level security limits them, times written as PostgreSQL writes them in JSON, and its errors in the
// order PostgreSQL raises them (unknown column, then a value of the wrong type, then a missing privilege).
#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "http.h"
#include "rest_query.h"
#include "routes.h"
#include "timefmt.h"
#include "web.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

enum class Type { Uuid, Text, Bool, Integer, Bigint, Time, TimeText, Json };

struct Column {
  const char* name;
  Type type;
  const char* sql;  // over the relation's FROM; ?1 is the owner, ?2 now (Unix ms)
};

struct Relation {
  const char* name;
  bool view = false;
  const char* from = "";
  const char* owned = "";  // the row-level security rule
  std::vector<Column> columns;
  std::vector<const char*> ungranted;  // columns owners may not read, which makes "*" a refusal
  bool readable = false;
  bool deletable = false;
};

const char* pg_type(Type t) {
  switch (t) {
    case Type::Uuid:
      return "uuid";
    case Type::Bool:
      return "boolean";
    case Type::Integer:
      return "integer";
    case Type::Bigint:
      return "bigint";
    case Type::Time:
    case Type::TimeText:
      return "timestamp with time zone";
    case Type::Json:
      return "jsonb";
    default:
      return "text";
  }
}

constexpr const char* kOwnedDevice = "d.owner_id = ?1";
constexpr const char* kOwnedThroughDevice = "device_id IN (SELECT id FROM devices WHERE owner_id = ?1)";

const std::vector<Relation>& relations() {
  static const std::vector<Relation> all = {
      {"owner_devices",
       true,
       "devices d",
       kOwnedDevice,
       {{"id", Type::Uuid, "d.id"},
        {"name", Type::Text, "d.name"},
        {"display_name", Type::Text, "d.display_name"},
        {"platform", Type::Text, "d.platform"},
        {"claimed_at", Type::Time, "d.claimed_at"},
        {"online", Type::Bool,
         "(d.offline = 0 AND d.last_seen_at IS NOT NULL AND d.last_seen_at >= ?2 - 45000)"},
        {"last_seen_at", Type::Time, "d.last_seen_at"},
        {"remote_enabled", Type::Bool, "d.remote_enabled"},
        {"keep_awake_until", Type::TimeText, "d.keep_awake_until"},
        {"keep_awake_lid_closed", Type::Bool, "d.keep_awake_lid_closed"},
        {"app_version", Type::Text, "d.app_version"},
        {"token_issued", Type::Bool, "(d.token_hash IS NOT NULL)"}},
       {},
       true,
       false},
      {"devices",
       false,
       "devices d",
       kOwnedDevice,
       {{"id", Type::Uuid, "d.id"},
        {"owner_id", Type::Uuid, "d.owner_id"},
        {"name", Type::Text, "d.name"},
        {"display_name", Type::Text, "d.display_name"},
        {"platform", Type::Text, "d.platform"},
        {"token_issued_at", Type::Time, "d.token_issued_at"},
        {"claimed_at", Type::Time, "d.claimed_at"},
        {"last_seen_at", Type::Time, "d.last_seen_at"},
        {"offline", Type::Bool, "d.offline"},
        {"remote_enabled", Type::Bool, "d.remote_enabled"},
        {"keep_awake_until", Type::TimeText, "d.keep_awake_until"},
        {"keep_awake_lid_closed", Type::Bool, "d.keep_awake_lid_closed"},
        {"app_version", Type::Text, "d.app_version"}},
       {"token_hash"},
       true,
       true},
      {"commands",
       false,
       "commands c",
       kOwnedThroughDevice,
       {{"id", Type::Uuid, "c.id"},
        {"seq", Type::Bigint, "c.seq"},
        {"device_id", Type::Uuid, "c.device_id"},
        {"action", Type::Text, "c.action"},
        {"payload", Type::Json, "c.payload"},
        {"nonce", Type::Text, "c.nonce"},
        {"expires_at", Type::Time, "c.expires_at"},
        {"status", Type::Text, "c.status"},
        {"error", Type::Text, "c.error"},
        {"created_at", Type::Time, "c.created_at"},
        {"completed_at", Type::Time, "c.completed_at"},
        {"hand_outs", Type::Integer, "c.hand_outs"}},
       {},
       true,
       false},
      {"support_tickets",
       false,
       "tickets t",
       kOwnedThroughDevice,
       {{"id", Type::Uuid, "t.id"},
        {"device_id", Type::Uuid, "t.device_id"},
        {"app_version", Type::Text, "t.app_version"},
        {"category", Type::Text, "t.category"},
        {"subject", Type::Text, "t.subject"},
        {"message", Type::Text, "t.message"},
        {"platform", Type::Text, "t.platform"},
        {"diagnostics", Type::Json, "t.diagnostics"},
        {"created_at", Type::Time, "t.created_at"}},
       {},
       true,
       false},
      // There, but owners hold no privilege on it.
      {"pairing_codes", false, "pairings p", "0", {}, {}, false, false},
  };
  return all;
}

void rest_error(Response& res, const RestError& e) {
  pg_error(res, e.status, e.code, e.message);
}

std::string unqualified_missing(const Relation& r, const std::string& column) {
  return fmt::format("column {}.{} does not exist", r.name, column);
}

const Column* find_column(const Relation& r, const std::string& name) {
  auto it = std::ranges::find_if(r.columns, [&](const Column& c) { return name == c.name; });
  return it == r.columns.end() ? nullptr : &*it;
}

bool ungranted(const Relation& r, const std::string& name) {
  return std::ranges::any_of(r.ungranted, [&](const char* c) { return name == c; });
}

// A filter value read as the column's type, ready to bind; the error PostgreSQL gives for one it cannot read.
std::expected<Value, RestError> filter_value(const Relation& r, const Column& c, const std::string& text) {
  auto bad = [&](const char* code) {
    return std::unexpected(
        RestError{400, code, fmt::format("invalid input syntax for type {}: \"{}\"", pg_type(c.type), text)});
  };
  switch (c.type) {
    case Type::Uuid: {
      auto id = parse_pg_uuid(text);
      if (!id) return bad("22P02");
      return Value(*id);
    }
    case Type::Bool: {
      auto b = parse_pg_bool(text);
      if (!b) return bad("22P02");
      return Value(int64_t{*b});
    }
    case Type::Integer:
    case Type::Bigint: {
      int64_t n = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return bad("22P02");
      return Value(n);
    }
    case Type::Time: {
      auto ms = parse_rfc3339(text);
      if (!ms) return bad("22007");
      return Value(*ms);
    }
    case Type::Text:
      return Value(text);
    default:
      return std::unexpected(
          RestError{400, "PGRST100",
                    fmt::format("devbackend cannot filter on {}.{} ({})", r.name, c.name, pg_type(c.type))});
  }
}

Json rendered(const Column& c, const Value& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return nullptr;
  switch (c.type) {
    case Type::Bool:
      return int_or(v) != 0;
    case Type::Integer:
    case Type::Bigint:
      return int_or(v);
    case Type::Time:
      return pg_json_time(int_or(v));
    case Type::TimeText: {
      auto ms = parse_rfc3339(text_or(v));
      return ms ? Json(pg_json_time(*ms)) : Json(text_or(v));
    }
    case Type::Json:
      return Json::parse(text_or(v, "null"), nullptr, false);
    default:
      return text_or(v);
  }
}

struct Plan {
  const Relation* relation = nullptr;
  std::vector<const Column*> columns;
  std::string where;  // after the row-level security rule
  std::string order;
  std::vector<Value> params;
};

std::string permission_denied(const Relation& r) {
  return fmt::format("permission denied for {} {}", r.view ? "view" : "table", r.name);
}

// The statement a query makes, or its refusal. method: "GET" or "DELETE".
std::expected<Plan, RestError> plan(const Relation& r, const RestQuery& q, bool owner,
                                    const std::string& method) {
  Plan p{.relation = &r};
  bool denied = !owner || !(method == "GET" ? r.readable : r.deletable);
  if (q.select.empty()) {
    for (const Column& c : r.columns) p.columns.push_back(&c);
    denied = denied || !r.ungranted.empty();
  }
  auto named = [&](const std::string& name) -> std::expected<const Column*, RestError> {
    if (const Column* c = find_column(r, name)) return c;
    if (ungranted(r, name)) {
      denied = true;
      return nullptr;
    }
    return std::unexpected(RestError{400, "42703", unqualified_missing(r, name)});
  };
  for (const std::string& name : q.select) {
    auto c = named(name);
    if (!c) return std::unexpected(c.error());
    if (*c) p.columns.push_back(*c);
  }
  std::vector<std::pair<const Column*, std::string>> filters;
  for (const RestFilter& f : q.filters) {
    auto c = named(f.column);
    if (!c) return std::unexpected(c.error());
    filters.emplace_back(*c, f.value);
  }
  for (const RestOrder& o : q.order) {
    auto c = named(o.column);
    if (!c) return std::unexpected(c.error());
    if (!*c) continue;
    if ((*c)->type == Type::Json)
      return std::unexpected(
          RestError{400, "PGRST100", fmt::format("devbackend cannot order by {}", o.column)});
    bool nulls_first = o.nulls_first.value_or(o.descending);
    p.order += fmt::format("{}{} {} NULLS {}", p.order.empty() ? "" : ", ", (*c)->sql,
                           o.descending ? "DESC" : "ASC", nulls_first ? "FIRST" : "LAST");
  }
  for (const auto& [c, text] : filters) {
    if (!c) continue;
    auto v = filter_value(r, *c, text);
    if (!v) return std::unexpected(v.error());
    p.params.push_back(*v);
    p.where += fmt::format(" AND {} = ?{}", c->sql, p.params.size() + 2);
  }
  if (denied) return std::unexpected(RestError{owner ? 403 : 401, "42501", permission_denied(r)});
  return p;
}

std::expected<Json, std::string> run_select(Context& ctx, const Plan& p, const std::string& owner,
                                            const RestQuery& q) {
  std::string columns;
  for (const Column* c : p.columns) columns += fmt::format("{}{}", columns.empty() ? "" : ", ", c->sql);
  if (columns.empty()) columns = "NULL";
  // Every name and expression here comes from the relation table above; values are bound parameters.
  std::string sql =
      fmt::format("SELECT {} FROM {} WHERE {}{}", columns, p.relation->from, p.relation->owned, p.where);
  if (!p.order.empty()) sql += " ORDER BY " + p.order;
  std::vector<Value> params{owner, ctx.now()};
  params.insert(params.end(), p.params.begin(), p.params.end());
  // Last, so that the statement names every parameter up to the last one bound.
  sql += fmt::format(" LIMIT ?{} OFFSET ?{}", params.size() + 1, params.size() + 2);
  params.push_back(q.limit ? *q.limit : int64_t{-1});
  params.push_back(q.offset.value_or(0));
  std::lock_guard lock(ctx.db->mutex);
  auto rows = query(*ctx.db, sql, params);
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& row : *rows) {
    Json object = Json::object();
    for (size_t i = 0; i < p.columns.size(); ++i)
      object[p.columns[i]->name] = rendered(*p.columns[i], row[i]);
    out.push_back(object);
  }
  return out;
}

const Relation* find_relation(const std::string& name) {
  auto it = std::ranges::find_if(relations(), [&](const Relation& r) { return name == r.name; });
  return it == relations().end() ? nullptr : &*it;
}

QueryParams params_of(const Request& req) {
  QueryParams params;
  for (const auto& [key, value] : req.params) params.emplace_back(key, value);
  return params;
}

bool wants_object(const Request& req) {
  return req.get_header_value("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

bool strips_nulls(const Request& req) {
  return req.get_header_value("Accept").find("nulls=stripped") != std::string::npos;
}

// The rows as the Accept header asks: an array, or one object (406 unless there is exactly one row).
void reply_rows(const Request& req, Response& res, int status, Json rows, int64_t offset) {
  if (strips_nulls(req))
    for (Json& row : rows)
      for (auto it = row.begin(); it != row.end();) it = it->is_null() ? row.erase(it) : std::next(it);
  res.set_header("Content-Range", rows.empty() ? std::string("*/*")
                                               : fmt::format("{}-{}/*", offset, offset + rows.size() - 1));
  if (!wants_object(req)) return reply_json(res, status, rows);
  if (rows.size() != 1)
    return pg_error(res, 406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                    fmt::format("The result contains {} rows", rows.size()));
  reply_json(res, status, rows[0]);
}

// The relation and the query, or nullopt after answering the refusal.
std::optional<std::pair<const Relation*, RestQuery>> read_request(Context& ctx, const Request& req,
                                                                  Response& res,
                                                                  std::optional<Caller>& caller) {
  caller = database_caller(ctx, req, res);
  if (!caller) return std::nullopt;
  const std::string name = req.matches[1];
  const Relation* r = find_relation(name);
  if (!r) {
    pg_error(res, 404, "PGRST205",
             fmt::format("Could not find the table 'public.{}' in the schema cache", name));
    return std::nullopt;
  }
  auto q = parse_rest_query(params_of(req));
  if (!q) {
    rest_error(res, q.error());
    return std::nullopt;
  }
  return std::pair{r, *q};
}

void handle_get(Context& ctx, const Request& req, Response& res) {
  std::optional<Caller> caller;
  auto request = read_request(ctx, req, res, caller);
  if (!request) return;
  const auto& [relation, q] = *request;
  auto p = plan(*relation, q, caller->owner.has_value(), "GET");
  if (!p) return rest_error(res, p.error());
  auto rows = run_select(ctx, *p, caller->owner->user_id, q);
  if (!rows) return pg_error(res, 500, "XX000", rows.error());
  reply_rows(req, res, 200, *rows, q.offset.value_or(0));
}

void handle_delete(Context& ctx, const Request& req, Response& res) {
  std::optional<Caller> caller;
  auto request = read_request(ctx, req, res, caller);
  if (!request) return;
  auto [relation, q] = *request;
  if (!q.order.empty() || q.limit || q.offset)
    return pg_error(res, 400, "PGRST100", "devbackend takes no order, limit or offset on a delete");
  if (q.filters.empty()) return pg_error(res, 400, "21000", "DELETE requires a WHERE clause");
  // Without return=representation nothing comes back and only the id is read; with it, what select names
  // (all columns when none is named, which the table's ungranted column refuses, as PostgreSQL does).
  const bool representation =
      req.get_header_value("Prefer").find("return=representation") != std::string::npos;
  RestQuery ids = q;
  if (!representation)
    ids.select = {"id"};
  else if (!q.select.empty() && std::ranges::find(q.select, "id") == q.select.end())
    ids.select.insert(ids.select.begin(), "id");
  auto p = plan(*relation, ids, caller->owner.has_value(), "DELETE");
  if (!p) return rest_error(res, p.error());
  const std::string& owner = caller->owner->user_id;
  auto rows = run_select(ctx, *p, owner, ids);
  if (!rows) return pg_error(res, 500, "XX000", rows.error());
  for (const Json& row : *rows) {
    const std::string id = row.at("id").get<std::string>();
    auto removed = remove_device(*ctx.db, owner, id);
    if (!removed) return pg_error(res, 500, "XX000", removed.error());
    if (*removed) ctx.log(fmt::format("device {} removed by owner {}", id, owner));
  }
  if (!representation) {
    res.status = 204;
    return;
  }
  Json shown = Json::array();
  for (const Json& row : *rows) {
    Json object = Json::object();
    for (const auto& [key, value] : row.items())
      if (q.select.empty() || std::ranges::find(q.select, key) != q.select.end()) object[key] = value;
    shown.push_back(object);
  }
  reply_rows(req, res, 200, shown, 0);
}

void handle_unsupported(Context&, const Request& req, Response& res) {
  pg_error(res, 405, "PGRST117",
           fmt::format("Unsupported HTTP method: {} (devbackend reads tables, deletes "
                       "devices and calls functions)",
                       req.method));
}

}  // namespace

void install_rest_routes(web::Router& s, Context& ctx) {
  const char* table = R"(/rest/v1/([A-Za-z0-9_]+))";
  s.Get(table, bound(ctx, handle_get));
  s.Delete(table, bound(ctx, handle_delete));
  s.Post(table, bound(ctx, handle_unsupported));
  s.Patch(table, bound(ctx, handle_unsupported));
  s.Put(table, bound(ctx, handle_unsupported));
}

}  // namespace orvanta::devbackend
