#pragma once
// The part of PostgREST the agent and the dashboard meet, over a libpq connection: POST /rest/v1/rpc/{name}
// with a JSON object body, and reads of the tables. As PostgREST does, it finds the function in the catalog
// by its name and the set of argument names, passes the body through json_to_record with the parameters' own
// types, runs it in one transaction under the caller's role and JWT claims, and renders the answer: the JSON
// value with 200, an empty 204 for void, a set as a JSON array, and an error as
// {"code","details","hint","message"} with PostgREST's status for its SQLSTATE.
#include <string>

#include "pg.h"

namespace orvanta::backend::testing {

struct Caller {
  std::string role;  // anon, authenticated or service_role
  Json claims = Json::object();

  static Caller anon() { return {"anon", {{"role", "anon"}}}; }
  static Caller owner(const std::string& user_id) {
    return {"authenticated", {{"role", "authenticated"}, {"sub", user_id}}};
  }
  static Caller service() { return {"service_role", {{"role", "service_role"}}}; }
};

struct Reply {
  int status = 0;
  std::string body;
  Json json() const { return Json::parse(body, nullptr, false); }
};

Reply rpc(Conn& conn, const Caller& who, const std::string& function, const Json& body);

// GET or DELETE of "relation?query" in the query forms the dashboard uses (read as devbackend reads them:
// select, COLUMN=eq.VALUE, order, limit, offset), run as PostgREST runs it: columns qualified by the
// relation, values as parameters whose types PostgreSQL infers, under the caller's role. A DELETE answers
// 204, or its rows when representation is asked for (Prefer: return=representation).
Reply rest(Conn& conn, const Caller& who, const std::string& method, const std::string& target,
           bool representation = false);

// A read as the caller (row-level security applies): the rows of `sql` as a JSON array of objects.
std::expected<Json, std::string> select_as(Conn& conn, const Caller& who, const std::string& sql,
                                           const std::vector<Cell>& params = {});
// A statement as the caller, for tests of what a role may do directly; the server's error on refusal.
std::expected<Rows, SqlError> run_as(Conn& conn, const Caller& who, const std::string& sql,
                                     const std::vector<Cell>& params = {});

}  // namespace orvanta::backend::testing
