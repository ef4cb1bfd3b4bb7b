/*
 * Turns function calls and table requests into SQL and turns the outcome into a status and a JSON
 * body. Both rpc and rest first look their target up in the catalog, outside the request's
 * transaction, so an unknown name gets its own 404. They then build one statement, with names
 * quoted and the body or filter values bound as parameters, and hand it to in_transaction. That
 * helper switches to the caller's role, runs the statement and commits or rolls back; select_as
 * and run_as use it for SQL given by a test.
 */
#include "postgrest.h"

#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "rest_query.h"

namespace orvanta::backend::testing {
namespace {

struct Param {
  std::string name;
  std::string type;
};

struct Function {
  bool returns_set = false;
  bool returns_void = false;
  std::vector<Param> params;  // input parameters, in order
  // PostgreSQL allows defaults only on trailing input parameters, so a count is enough: 3 inputs
  // with 1 default give 2 required.
  size_t required = 0;        // the leading parameters without a default
};

// Every function of that name in the exposed schema, with its input parameters' names and types.
constexpr const char* kFunctionsSql = R"sql(
select p.proretset::text, (p.prorettype = 'void'::regtype)::text, p.pronargs - p.pronargdefaults,
       coalesce((select pg_catalog.json_agg(pg_catalog.json_build_object(
                          'name', a.name, 'type', pg_catalog.format_type(a.type, null)) order by a.ord)
                   from unnest(coalesce(p.proallargtypes, p.proargtypes::oid[]), p.proargnames,
                               coalesce(p.proargmodes, pg_catalog.array_fill('i'::"char", array[p.pronargs])))
                        with ordinality as a(type, name, mode, ord)
                  where a.mode in ('i', 'b', 'v')), '[]')::text
  from pg_catalog.pg_proc p join pg_catalog.pg_namespace n on n.oid = p.pronamespace
 where n.nspname = 'public' and p.proname = $1
)sql";

// Gives one entry per overload, and an empty vector for an unknown name. The catalog leaves
// proallargtypes and proargmodes null when all parameters are plain inputs, so the query falls
// back to proargtypes and an array of 'i' modes.
std::expected<std::vector<Function>, SqlError> functions_named(Conn& conn, const std::string& name) {
  auto rows = conn.run(kFunctionsSql, {name});
  if (!rows) return std::unexpected(rows.error());
  std::vector<Function> out;
  for (const auto& r : *rows) {
    Function f{.returns_set = *r[0] == "true",
               .returns_void = *r[1] == "true",
               .params = {},
               .required = static_cast<size_t>(std::stoul(*r[2]))};
    for (const Json& p : Json::parse(*r[3]))
      f.params.push_back({p.at("name").get<std::string>(), p.at("type").get<std::string>()});
    out.push_back(std::move(f));
  }
  return out;
}

// Every key must name a parameter and every required parameter must have a key. With parameters a,
// b and an optional c, the keys {a, b} and {a, b, c} pass, {a} fails for want of b, and {a, b, d}
// fails on d.
bool accepts(const Function& f, const std::set<std::string>& keys) {
  for (const auto& k : keys)
    if (std::ranges::none_of(f.params, [&](const Param& p) { return p.name == k; })) return false;
  for (size_t i = 0; i < f.required; ++i)
    if (!keys.contains(f.params[i].name)) return false;
  return true;
}

// Names and types come from the catalog, never from the request; quoting keeps any name intact.
std::string quoted(const std::string& name) {
  std::string out = "\"";
  // A quote inside the name is doubled, so a"b becomes "a""b" and cannot end the identifier early.
  for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

Json error_body(const std::string& code, const std::string& message,
                const std::optional<std::string>& details, const std::optional<std::string>& hint) {
  // Absent details and hints stay in the body as JSON null, so all four keys are present in every
  // error.
  auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  return Json{{"code", code}, {"details", opt(details)}, {"hint", opt(hint)}, {"message", message}};
}

// PostgREST's HTTP status for a SQLSTATE, for the states this backend can raise.
int status_for(const std::string& code, const Caller& who) {
  if (code == "P0001") return 400;
  if (code == "42501") return who.role == "anon" ? 401 : 403;
  if (code == "42883" || code == "42P01") return 404;
  // The prefix tests must come after the exact codes of their class. 42883 has to leave with 404
  // before this line gives other class 42 states, such as 42703, a 400; likewise 23505 gives 409
  // but 23502 gives 400.
  if (code.starts_with("42")) return 400;
  if (code == "23503" || code == "23505") return 409;
  if (code.starts_with("22") || code.starts_with("23")) return 400;
  if (code == "40001") return 409;
  return 500;
}

Reply failure(const SqlError& e, const Caller& who) {
  return Reply{status_for(e.code, who), error_body(e.code, e.message, e.detail, e.hint).dump()};
}

// Starts the request's transaction as PostgREST does: the role and the JWT claims, both local to it.
std::expected<void, SqlError> begin_as(Conn& conn, const Caller& who) {
  // On success the transaction is left open, and the caller has to end it. On failure it is
  // already closed.
  auto begun = conn.run("begin");
  if (!begun) return std::unexpected(begun.error());
  // Because both settings are transaction-local, commit or rollback restores the connection's own
  // role, under which the next catalog lookup runs.
  auto set = conn.run(
      "select pg_catalog.set_config('role', $1, true), "
      "pg_catalog.set_config('request.jwt.claims', $2, true)",
      {who.role, who.claims.dump()});
  if (!set) {
    (void)conn.run("rollback");
    return std::unexpected(set.error());
  }
  return {};
}

std::expected<Rows, SqlError> in_transaction(Conn& conn, const Caller& who, const std::string& sql,
                                             const std::vector<Cell>& params) {
  auto begun = begin_as(conn, who);
  if (!begun) return std::unexpected(begun.error());
  auto rows = conn.run(sql, params);
  // After an error PostgreSQL refuses further statements until the transaction ends, so without
  // the rollback the next request on this connection would fail too.
  if (!rows) {
    (void)conn.run("rollback");
    return std::unexpected(rows.error());
  }
  // Commit can fail by itself, for instance on a deferred constraint, and the rows must not be
  // reported as a success then.
  auto committed = conn.run("commit");
  if (!committed) return std::unexpected(committed.error());
  return rows;
}

}  // namespace

Reply rpc(Conn& conn, const Caller& who, const std::string& function, const Json& body) {
  if (!body.is_object()) return Reply{400, error_body("PGRST102", "Empty or invalid json", {}, {}).dump()};
  std::set<std::string> keys;
  // The set sorts the keys, so the argument list in the not-found message below is alphabetical
  // whatever the order in the body.
  for (const auto& [k, v] : body.items()) keys.insert(k);
  auto candidates = functions_named(conn, function);
  if (!candidates) return failure(candidates.error(), who);
  auto found = std::ranges::find_if(*candidates, [&](const Function& f) { return accepts(f, keys); });
  if (found == candidates->end()) {
    std::string list;
    for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
    return Reply{404, error_body("PGRST202",
                                 fmt::format("Could not find the function public.{}({}) in the schema cache",
                                             function, list),
                                 {}, {})
                          .dump()};
  }
  // For a key x whose parameter has type text, columns becomes "x" text and arguments becomes "x"
  // := a."x". The call then reads its arguments from the record a that json_to_record makes of the
  // body.
  std::string columns, arguments;
  for (const Param& p : found->params) {
    // A parameter without a key is left out of the call, so its default applies. A key holding
    // JSON null is still passed, as an SQL null.
    if (!keys.contains(p.name)) continue;
    columns += fmt::format("{}{} {}", columns.empty() ? "" : ", ", quoted(p.name), p.type);
    arguments += fmt::format("{}{} := a.{}", arguments.empty() ? "" : ", ", quoted(p.name), quoted(p.name));
  }
  const std::string call = fmt::format("public.{}({})", quoted(function), arguments);
  // json_to_record needs at least one column definition, so a call without arguments has no from
  // clause.
  const std::string from =
      columns.empty() ? "" : fmt::format(" from pg_catalog.json_to_record($1::json) as a({})", columns);
  std::string sql;
  // A set is aggregated into one JSON array, with coalesce because json_agg over no rows gives
  // null. The lateral join is what lets the call in the from clause refer to the columns of a.
  if (found->returns_void)
    sql = fmt::format("select {}{}", call, from);
  else if (found->returns_set && from.empty())
    sql = fmt::format("select coalesce(pg_catalog.json_agg(r), '[]'::json)::text from {} r", call);
  else if (found->returns_set)
    sql = fmt::format("select coalesce(pg_catalog.json_agg(r), '[]'::json)::text{} cross join lateral {} r",
                      from, call);
  else
    sql = fmt::format("select pg_catalog.to_json({})::text{}", call, from);
  std::vector<Cell> params;
  // The statement mentions $1 only when there are columns, and PostgreSQL rejects a parameter
  // count that doesn't match.
  if (!columns.empty()) params.push_back(body.dump());
  auto rows = in_transaction(conn, who, sql, params);
  if (!rows) return failure(rows.error(), who);
  if (found->returns_void) return Reply{204, ""};
  // to_json of an SQL null is itself an SQL null, which is rendered here as the JSON text null.
  const Cell& cell = rows->empty() ? Cell() : rows->front().front();
  return Reply{200, cell ? *cell : "null"};
}

Reply rest(Conn& conn, const Caller& who, const std::string& method, const std::string& target,
           bool representation) {
  // Without a question mark this is npos, and substr(0, npos) takes the whole target as the
  // relation.
  const size_t question = target.find('?');
  const std::string relation = target.substr(0, question);
  auto query = devbackend::parse_rest_query(
      devbackend::split_query_string(question == std::string::npos ? "" : target.substr(question + 1)));
  if (!query)
    return Reply{query.error().status, error_body(query.error().code, query.error().message, {}, {}).dump()};
  auto known = conn.run(
      "select 1 from pg_catalog.pg_class c join pg_catalog.pg_namespace n on n.oid = c.relnamespace "
      "where n.nspname = 'public' and c.relname = $1 and c.relkind in ('r', 'v')",
      {relation});
  if (!known) return failure(known.error(), who);
  if (known->empty())
    return Reply{
        404,
        error_body("PGRST205",
                   fmt::format("Could not find the table 'public.{}' in the schema cache", relation), {}, {})
            .dump()};
  const std::string table = quoted(relation);
  auto column = [&](const std::string& name) { return table + "." + quoted(name); };
  std::string columns;
  for (const std::string& c : query->select) columns += (columns.empty() ? "" : ", ") + column(c);
  // A request without a select list gets every column.
  if (columns.empty()) columns = "*";
  std::string where;
  std::vector<Cell> params;
  // The value is pushed first, so params.size() is already its placeholder number. Filters on a
  // and then b add a test against $1 and one against $2, each led by "and", which the "where true"
  // of both statements makes valid.
  for (const auto& f : query->filters) {
    params.push_back(f.value);
    where += fmt::format(" and {} = ${}", column(f.column), params.size());
  }
  std::string order;
  // Unless the request says where nulls go, they come first when descending and last when
  // ascending, as PostgreSQL orders them by default.
  for (const auto& o : query->order)
    order +=
        fmt::format("{}{} {} nulls {}", order.empty() ? " order by " : ", ", column(o.column),
                    o.descending ? "desc" : "asc", o.nulls_first.value_or(o.descending) ? "first" : "last");
  std::string sql;
  // Any method other than GET is run as a delete, which uses the filters but not order, limit or
  // offset.
  if (method == "GET") {
    std::string range;
    if (query->limit) range += fmt::format(" limit {}", *query->limit);
    if (query->offset) range += fmt::format(" offset {}", *query->offset);
    sql = fmt::format(
        "select coalesce(pg_catalog.json_agg(t), '[]'::json)::text from (select {} from public.{} where "
        "true{}{}{}) t",
        columns, table, where, order, range);
  } else {
    // RETURNING a column needs the select privilege on it, so without representation a constant is
    // returned instead.
    sql = fmt::format(
        "with d as (delete from public.{} where true{} returning {}) "
        "select coalesce(pg_catalog.json_agg(d), '[]'::json)::text from d",
        table, where, representation ? columns : "1 as deleted");
  }
  auto rows = in_transaction(conn, who, sql, params);
  if (!rows) return failure(rows.error(), who);
  if (method != "GET" && !representation) return Reply{204, ""};
  // An aggregate without group by yields exactly one row, and coalesce keeps its cell from being
  // null, so both dereferences hold.
  return Reply{200, *rows->front().front()};
}

std::expected<Json, std::string> select_as(Conn& conn, const Caller& who, const std::string& sql,
                                           const std::vector<Cell>& params) {
  // The SQL is placed inside a subquery, so it must be a single query without a closing semicolon.
  auto rows = in_transaction(
      conn, who, fmt::format("select coalesce(pg_catalog.json_agg(t), '[]'::json)::text from ({}) t", sql),
      params);
  if (!rows) return std::unexpected(describe(rows.error()));
  return Json::parse(*rows->front().front());
}

std::expected<Rows, SqlError> run_as(Conn& conn, const Caller& who, const std::string& sql,
                                     const std::vector<Cell>& params) {
  // A successful statement is committed, so its changes remain for later calls.
  return in_transaction(conn, who, sql, params);
}

}  // namespace orvanta::backend::testing
