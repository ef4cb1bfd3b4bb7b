/*
 * Answers HTTP requests by checking them, calling the model and writing the result back as JSON. A
 * request first passes guard, which checks the Host header and, under the protected path prefixes,
 * the key; then the matching route's handler validates the body and hands plain values to the
 * model, with ctx.now() where a time is needed. The database functions, the ticket and capture
 * endpoints and the control API each have their own error format, so a handler must fail through
 * the helper of its own group. Handlers keep no state between requests and share only the Context,
 * which is held by reference and must outlive the server. install_routes wires everything up and
 * has to run before the server starts listening.
 */
#include "routes.h"

#include <fmt/core.h>
#include <httplib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "crypto.h"
#include "dashboard.h"
#include "model.h"
#include "timefmt.h"

namespace orvanta::devbackend {
namespace {

using httplib::Request;
using httplib::Response;

constexpr const char* kJsonType = "application/json; charset=utf-8";
// Keeps the dashboard to its own script, style and API; it is never framed.
constexpr const char* kDashboardCsp =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// A command expiry further away than this is a typo, not a plan.
constexpr int64_t kMaxExpirySecs = 30LL * 24 * 3600;
// Counted in bytes, not characters: 200 bytes hold only 100 two-byte UTF-8 letters. Applies to the
// device name and platform at pairing and to the display name.
constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxActionBytes = 64;

// ---- replies ----

void reply_json(Response& res, int status, const Json& body) {
  res.status = status;
  // dump() throws on a string that is not valid UTF-8; thrown from a route handler, that ends in
  // the exception handler's 500.
  res.set_content(body.dump(), kJsonType);
}

// The reply of database functions that return no value. A 204 carries no body, and being below 400
// it is left alone by the error handler.
void reply_empty(Response& res) {
  res.status = 204;
}

// The error body of the hosted database API.
void pg_error(Response& res, int status, const std::string& code, const std::string& message) {
  reply_json(res, status,
             Json{{"code", code}, {"details", nullptr}, {"hint", nullptr}, {"message", message}});
}

// A model failure from a database function: named refusals are raised exceptions, the rest internal errors.
void rpc_failure(Response& res, const std::string& error) {
  // The "db: " prefix alone separates the two cases: "db: disk full" becomes a 500 with XX000,
  // while "code_expired" becomes a 400 with P0001 and the short code as its message.
  if (error.starts_with("db: ")) return pg_error(res, 500, "XX000", error);
  pg_error(res, 400, "P0001", error);
}

int control_status(const std::string& error) {
  // Built once on the first call and only read afterwards, so concurrent requests can share it.
  static const std::map<std::string, int> statuses = {{"unknown_code", 404},    {"unknown_device", 404},
                                                      {"unknown_command", 404}, {"code_expired", 410},
                                                      {"already_claimed", 409}, {"invalid_request", 400}};
  auto it = statuses.find(error);
  // Anything not listed counts as an internal failure, "db: ..." errors included. A new refusal
  // code in the model needs an entry above, or control clients will see it as a 500.
  return it == statuses.end() ? 500 : it->second;
}

// The "message" key appears only when there is text for it; "error" holds the short code, which
// also selects the status.
void control_error(Response& res, const std::string& error, const std::string& message = {}) {
  Json body{{"error", error}};
  if (!message.empty()) body["message"] = message;
  reply_json(res, control_status(error), body);
}

// The status argument applies to success only; a failure takes its status from control_status. T
// must be convertible to Json, so a result of std::expected<void, ...> cannot go through here.
template <class T>
void control_reply(Response& res, const std::expected<T, std::string>& result, int status = 200) {
  if (!result) return control_error(res, result.error());
  reply_json(res, status, *result);
}

std::optional<Json> json_object(const Request& req) {
  // With exceptions turned off, a parse failure yields a discarded value instead of throwing. An
  // empty body, broken JSON and valid JSON such as [1] or "x" therefore all end as nullopt.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::string trimmed(const std::string& s) {
  auto first = s.find_first_not_of(" \t\r\n");
  // Text of nothing but whitespace has to leave here, since the length below needs a first
  // character. For " ab ", first is 1 and the last match is 2, so the length is 2 - 1 + 1 = 2.
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// ---- access ----

bool host_allowed(const Request& req, int port) {
  std::string host = req.get_header_value("Host");
  // The comparison is exact and includes the port: on port 8080, "localhost:8080" passes, while
  // "localhost", "[::1]:8080" and a missing header, which reads as an empty string, do not.
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// The path prefix alone decides whether a key is asked for. The dashboard pages, /latest.json and
// /capture answer without one; a new route that needs the key must live under one of these
// prefixes or be added here.
bool needs_key(const std::string& path) {
  return path.starts_with("/rest/v1/") || path.starts_with("/functions/v1/") || path.starts_with("/control/");
}

// The gateway's answer to a missing or wrong key; nullopt when the key is right.
std::optional<Json> key_problem(const Request& req, const std::string& key) {
  // Only an absent header gets this answer. A header that is present but empty goes on to the
  // comparison and is reported as an invalid key.
  if (!req.has_header("apikey"))
    return Json{{"message", "No API key found in request"},
                {"hint", "No `apikey` request header or url param was found."}};
  Json invalid{{"message", "Invalid API key"},
               {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
  if (!constant_time_equal(req.get_header_value("apikey"), key)) return invalid;
  // Authorization may be left out, but when sent it must carry the same key: with key "abc" only
  // "Bearer abc" passes. A different value fails the request even if apikey is right.
  if (req.has_header("Authorization") &&
      !constant_time_equal(req.get_header_value("Authorization"), "Bearer " + key))
    return invalid;
  return std::nullopt;
}

// A refusal answers before the request's body is read; closing the connection keeps those unread bytes from
// being taken for the client's next request.
httplib::Server::HandlerResponse refuse(Response& res, int status, const Json& body) {
  reply_json(res, status, body);
  res.set_header("Connection", "close");
  // Handled ends the request here, so no route handler runs after a refusal.
  return httplib::Server::HandlerResponse::Handled;
}

// Runs before routing for every request. The Host check comes first and also covers the paths that
// need no key; Unhandled means "go on to the routes". The port is loaded on each request instead
// of being fixed when the routes are installed, so a port set later is the one compared.
httplib::Server::HandlerResponse guard(Context& ctx, const Request& req, Response& res) {
  // Loopback binding alone does not stop a web page in the user's browser from reaching us through a
  // rebound host name; the Host check does, and the key header forces a preflight we never grant.
  if (!host_allowed(req, ctx.port.load())) return refuse(res, 403, Json{{"message", "Host not allowed"}});
  if (!needs_key(req.path)) return httplib::Server::HandlerResponse::Unhandled;
  if (auto problem = key_problem(req, ctx.options.anon_key)) return refuse(res, 401, *problem);
  return httplib::Server::HandlerResponse::Unhandled;
}

// ---- database functions ----

enum class Kind { Text, Bool, Timestamp };

struct Param {
  const char* name;
  Kind kind;
  // Nullable means that null is an accepted value, not that the argument may be left out:
  // same_names still demands the name.
  bool nullable = false;
};

using RpcHandler = void (*)(Context&, const Json&, Response&);

// One callable database function. The handler runs only after arguments_ok has accepted the
// arguments against params, so it may read declared names with at() and get() without further
// checks. A name the handler reads must therefore be listed in params with the right kind.
struct RpcFunction {
  const char* name;
  std::vector<Param> params;
  RpcHandler handler;
};

const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "boolean";
    case Kind::Timestamp:
      return "timestamp with time zone";
    // Text is covered by the default, which also gives every path through the function a return
    // value.
    default:
      return "text";
  }
}

bool fits(const Json& v, const Param& p) {
  // Null is settled before the kind is looked at, so a nullable timestamp accepts null without any
  // parsing.
  if (v.is_null()) return p.nullable;
  switch (p.kind) {
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Timestamp:
      // The parsed time is thrown away; this only proves that the text is a timestamp. The handler
      // passes the client's original string on.
      return v.is_string() && parse_rfc3339(v.get<std::string>()).has_value();
    default:
      return v.is_string();
  }
}

// The hosted API finds a function by its exact set of argument names.
bool same_names(const Json& args, const std::vector<Param>& params) {
  // Equal sizes plus every declared name present means equal sets, since keys in an object are
  // unique. Against (a, b), the arguments {a, b, x} fail on size and {a, x} fail on the missing b.
  if (args.size() != params.size()) return false;
  return std::ranges::all_of(params, [&](const Param& p) { return args.contains(p.name); });
}

// Lists the names the caller sent, not the declared ones. They are sorted because ordered_json
// keeps the client's order: fetch_commands called with {"b": 1, "a": 2} gives
// "public.fetch_commands(a, b)", and no arguments give "()".
std::string signature(const std::string& name, const Json& args) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : args.items()) keys.push_back(key);
  std::ranges::sort(keys);
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
  return fmt::format("public.{}({})", name, list);
}

// Checks the arguments as the database would; false after answering with the error.
bool arguments_ok(const RpcFunction& fn, const Json& args, Response& res) {
  // Names come before values: once they match, at() in the loop below cannot throw for a missing
  // key.
  if (!same_names(args, fn.params)) {
    pg_error(res, 404, "PGRST202",
             fmt::format("Could not find the function {} in the schema cache", signature(fn.name, args)));
    return false;
  }
  // Stops at the first bad argument in table order, so exactly one error is written. After false
  // the caller must leave the response alone.
  for (const Param& p : fn.params) {
    const Json& v = args.at(p.name);
    if (fits(v, p)) continue;
    // A null reaches this point only for a parameter that is not nullable, as fits lets the others
    // through. Other values are echoed as JSON: the number 5 for a text argument reads "invalid
    // input syntax for type text: 5".
    if (v.is_null())
      pg_error(res, 400, "22004", fmt::format("null value not allowed for {}", p.name));
    else
      pg_error(res, 400, "22P02",
               fmt::format("invalid input syntax for type {}: {}", type_name(p.kind), v.dump()));
    return false;
  }
  return true;
}

// For a parameter that is not nullable, an empty result means the client really sent an empty
// string, because arguments_ok has already refused null.
std::string text_arg(const Json& args, const char* name) {
  const Json& v = args.at(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Keeps null apart from an empty string: null gives nullopt, "" stays an empty string.
std::optional<std::string> opt_text_arg(const Json& args, const char* name) {
  const Json& v = args.at(name);
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

void rpc_start_pairing(Context& ctx, const Json& args, Response& res) {
  std::string name = text_arg(args, "p_device_name");
  std::string platform = text_arg(args, "p_platform");
  std::string hash = text_arg(args, "p_claim_token_hash");
  // check_pairing is later called with this same hash to collect the token, so a malformed one is
  // refused before a code is issued for it.
  if (!is_sha256_hex(hash)) return pg_error(res, 400, "P0001", "invalid claim token hash");
  // Both lengths must be from 1 to 200 bytes; 0 and 201 are refused.
  if (name.empty() || name.size() > kMaxNameBytes || platform.empty() || platform.size() > kMaxNameBytes)
    return pg_error(res, 400, "P0001", "invalid device name or platform");
  auto code = start_pairing(*ctx.db, ctx.now(), ctx.options.code_ttl_ms, name, platform, hash);
  if (!code) return rpc_failure(res, code.error());
  ctx.log(fmt::format("pairing code {} issued to \"{}\"", *code, name));
  // The body is a bare JSON string holding the code, not an object.
  reply_json(res, 200, Json(*code));
}

void rpc_check_pairing(Context& ctx, const Json& args, Response& res) {
  auto found = check_pairing(*ctx.db, text_arg(args, "p_code"), text_arg(args, "p_claim_token_hash"));
  if (!found) return rpc_failure(res, found.error());
  // The result is a row set of zero or one rows. An unclaimed code, a wrong hash and a token
  // already handed out all give the same empty array with status 200, so the client cannot tell
  // them apart. Since the token is handed out once, a client that loses the row cannot ask for it
  // again.
  Json rows = Json::array();
  if (*found) {
    rows.push_back(Json{{"device_id", (*found)->device_id}, {"device_token", (*found)->device_token}});
    // Logs the device id only; the token stays out of the log.
    ctx.log(fmt::format("device {} received its token", (*found)->device_id));
  }
  reply_json(res, 200, rows);
}

void rpc_device_offline(Context& ctx, const Json& args, Response& res) {
  auto done = mark_offline(*ctx.db, text_arg(args, "p_device_token"));
  if (!done) return rpc_failure(res, done.error());
  reply_empty(res);
}

void rpc_device_heartbeat(Context& ctx, const Json& args, Response& res) {
  // The get<bool>() calls cannot throw here, because both arguments are declared Kind::Bool and
  // not nullable. A null p_keep_awake_until becomes nullopt.
  Heartbeat beat{.remote_enabled = args.at("p_remote_enabled").get<bool>(),
                 .keep_awake_until = opt_text_arg(args, "p_keep_awake_until"),
                 .app_version = text_arg(args, "p_app_version"),
                 .keep_awake_lid_closed = args.at("p_keep_awake_lid_closed").get<bool>()};
  auto known = record_heartbeat(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), beat);
  if (!known) return rpc_failure(res, known.error());
  // The model's bool is the body itself: false is a normal 200 answer, and only a model error
  // takes the failure path.
  reply_json(res, 200, Json(*known));
}

void rpc_device_self(Context& ctx, const Json& args, Response& res) {
  auto self = device_self(*ctx.db, text_arg(args, "p_device_token"));
  if (!self) return rpc_failure(res, self.error());
  reply_json(res, 200, *self);
}

void rpc_fetch_commands(Context& ctx, const Json& args, Response& res) {
  auto rows = fetch_commands(*ctx.db, text_arg(args, "p_device_token"));
  if (!rows) return rpc_failure(res, rows.error());
  reply_json(res, 200, *rows);
}

void rpc_complete_command(Context& ctx, const Json& args, Response& res) {
  std::string status = text_arg(args, "p_status");
  // A device may report only these two outcomes. "held" and "cancelled" are refused although they
  // are valid states; cancelling goes through cancel_command. The comparison is by content, since
  // status is a std::string.
  if (status != kSucceeded && status != kFailed) return pg_error(res, 400, "P0001", "invalid status");
  std::string id = text_arg(args, "p_command_id");
  auto error = opt_text_arg(args, "p_error");
  auto done = complete_command(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), id, status, error);
  if (!done) return rpc_failure(res, done.error());
  ctx.log(fmt::format("command {} reported {}{}", id, status, error ? ": " + *error : ""));
  reply_empty(res);
}

void rpc_cancel_command(Context& ctx, const Json& args, Response& res) {
  std::string id = text_arg(args, "p_command_id");
  auto cancelled = cancel_command(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), id);
  if (!cancelled) return rpc_failure(res, cancelled.error());
  // False means nothing was cancelled. That is still a 200 reply with false as its body, and it
  // leaves no log line.
  if (*cancelled) ctx.log(fmt::format("command {} cancelled by the device", id));
  reply_json(res, 200, Json(*cancelled));
}

const std::vector<RpcFunction>& rpc_functions() {
  // Built once and shared. Argument order does not affect matching, but it decides which bad
  // argument is reported first. The names must equal the strings the handlers read.
  static const std::vector<RpcFunction> table = {
      {"start_pairing",
       {{"p_device_name", Kind::Text}, {"p_platform", Kind::Text}, {"p_claim_token_hash", Kind::Text}},
       rpc_start_pairing},
      {"check_pairing", {{"p_code", Kind::Text}, {"p_claim_token_hash", Kind::Text}}, rpc_check_pairing},
      {"device_offline", {{"p_device_token", Kind::Text}}, rpc_device_offline},
      {"device_heartbeat",
       {{"p_device_token", Kind::Text},
        {"p_remote_enabled", Kind::Bool},
        {"p_keep_awake_until", Kind::Timestamp, true},
        {"p_app_version", Kind::Text},
        {"p_keep_awake_lid_closed", Kind::Bool}},
       rpc_device_heartbeat},
      {"device_self", {{"p_device_token", Kind::Text}}, rpc_device_self},
      {"fetch_commands", {{"p_device_token", Kind::Text}}, rpc_fetch_commands},
      {"complete_command",
       {{"p_device_token", Kind::Text},
        {"p_command_id", Kind::Text},
        {"p_status", Kind::Text},
        {"p_error", Kind::Text, true}},
       rpc_complete_command},
      {"cancel_command", {{"p_device_token", Kind::Text}, {"p_command_id", Kind::Text}}, rpc_cancel_command},
  };
  return table;
}

void handle_rpc(Context& ctx, const Request& req, Response& res) {
  std::string name = req.matches[1];
  auto body = json_object(req);
  // The body is parsed before the name is looked up, so broken JSON sent to an unknown function
  // gets this 400 and not the 404. A call without arguments would still need {} as its body.
  if (!body) return pg_error(res, 400, "PGRST102", "Empty or invalid json");
  // Both calls to rpc_functions() return the same static vector, which is what makes comparing
  // this iterator with end() valid.
  auto fn = std::ranges::find_if(rpc_functions(), [&](const RpcFunction& f) { return name == f.name; });
  if (fn == rpc_functions().end())
    return pg_error(
        res, 404, "PGRST202",
        fmt::format("Could not find the function {} in the schema cache", signature(name, *body)));
  // On false the error reply is already written, so nothing more may happen here.
  if (arguments_ok(*fn, *body, res)) fn->handler(ctx, *body, res);
}

// ---- edge function, manifest, capture sink ----

void edge_error(Response& res, int status, const std::string& error, const std::string& message) {
  reply_json(res, status, Json{{"error", error}, {"message", message}});
}

// Returns the text of the first problem found, or nullopt when the ticket can be stored.
// handle_ticket relies on it: after nullopt it reads all six fields without checking them again.
std::optional<std::string> ticket_problem(const Json& body) {
  // contains() has to come first: body is const, and operator[] on a const object must not be used
  // with a missing key.
  for (const char* name : {"app_version", "category", "message", "platform", "subject"})
    if (!body.contains(name) || !body[name].is_string()) return fmt::format("{} must be a string", name);
  if (!body.contains("diagnostics") || !(body["diagnostics"].is_object() || body["diagnostics"].is_null()))
    return "diagnostics must be an object or null";
  // Trimming serves the test only; the ticket keeps subject and message as sent. The other text
  // fields may be empty.
  if (trimmed(body["subject"].get<std::string>()).empty()) return "subject is empty";
  if (trimmed(body["message"].get<std::string>()).empty()) return "message is empty";
  return std::nullopt;
}

void handle_ticket(Context& ctx, const Request& req, Response& res) {
  std::string token = req.get_header_value("X-Device-Token");
  // Two layers to tell apart: an error means the lookup itself failed (500), while a value holding
  // nullopt means no device has this token (401). This happens before the body is parsed, so an
  // unknown device gets 401 whatever it sent.
  auto device = device_for_token(*ctx.db, token);
  if (!device) return edge_error(res, 500, "internal", device.error());
  if (token.empty() || !*device)
    return edge_error(res, 401, "invalid_token", "Unknown or missing device token.");
  auto body = json_object(req);
  if (!body) return edge_error(res, 400, "invalid_request", "The body must be a JSON object.");
  if (auto problem = ticket_problem(*body)) return edge_error(res, 400, "invalid_request", *problem);
  auto text = [&](const char* name) { return (*body)[name].get<std::string>(); };
  Ticket t{.app_version = text("app_version"),
           .category = text("category"),
           .subject = text("subject"),
           .message = text("message"),
           .platform = text("platform"),
           .diagnostics = (*body)["diagnostics"]};
  auto id = add_ticket(*ctx.db, ctx.now(), token, t);
  if (!id) return edge_error(res, id.error() == "invalid_token" ? 401 : 500, "internal", id.error());
  ctx.log(fmt::format("support ticket {} from device {}", *id, **device));
  reply_json(res, 200, Json{{"ok", true}, {"ticket_id", *id}});
}

void handle_capture(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  auto invalid = [&](const std::string& detail) {
    reply_json(res, 400, Json{{"type", "validation_error"}, {"code", "invalid_payload"}, {"detail", detail}});
  };
  if (!body) return invalid("The body must be a JSON object.");
  // All three must be present, strings and non-empty. api_key goes no further than this check;
  // add_capture receives the event, the distinct id and the properties.
  for (const char* name : {"api_key", "event", "distinct_id"})
    if (!body->contains(name) || !(*body)[name].is_string() || (*body)[name].get<std::string>().empty())
      return invalid(fmt::format("{} must be a non-empty string", name));
  // The default applies only when the key is missing. An explicit "properties": null stays null
  // and is refused on the next line.
  Json properties = body->value("properties", Json::object());
  if (!properties.is_object()) return invalid("properties must be an object");
  auto done = add_capture(*ctx.db, ctx.now(), (*body)["event"].get<std::string>(),
                          (*body)["distinct_id"].get<std::string>(), properties);
  if (!done) return reply_json(res, 500, Json{{"detail", done.error()}});
  reply_json(res, 200, Json{{"status", 1}});
}

void handle_manifest(Context& ctx, const Request&, Response& res) {
  // Shares the control API's error format, so a database failure is a 500 with the code under
  // "error".
  control_reply(res, manifest(*ctx.db));
}

// ---- control API ----

void control_claim(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body || !body->contains("code") || !(*body)["code"].is_string())
    return control_error(res, "invalid_request", "code must be a string");
  // Whitespace around a pasted code is dropped before the lookup. Refusals get distinct statuses
  // through control_status: unknown_code 404, already_claimed 409, code_expired 410.
  auto id = claim_code(*ctx.db, ctx.now(), trimmed((*body)["code"].get<std::string>()));
  if (!id) return control_error(res, id.error());
  ctx.log(fmt::format("device {} claimed", *id));
  reply_json(res, 200, Json{{"device_id", *id}});
}

// display_name: a non-empty string (trimmed) names the device; null clears the name.
void control_rename(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body || !body->contains("display_name"))
    return control_error(res, "invalid_request", "display_name missing");
  const Json& v = (*body)["display_name"];
  std::optional<std::string> name;
  if (v.is_string()) name = trimmed(v.get<std::string>());
  // name is set only for a string, so null passes with name empty and clears it, while a number is
  // refused because it is neither null nor named. "  " trims to "" and is refused; the length
  // limit applies after trimming.
  if (!(v.is_null() || (name && !name->empty() && name->size() <= kMaxNameBytes)))
    return control_error(res, "invalid_request", "display_name must be a non-empty string or null");
  control_reply(res, rename_device(*ctx.db, req.matches[1], name));
}

// Accepts 1 to 64 ASCII characters: "sleep_now" passes, "sleep-now" does not. The explicit ranges
// keep the result independent of the locale.
bool action_name_ok(const std::string& action) {
  return !action.empty() && action.size() <= kMaxActionBytes && std::ranges::all_of(action, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The error is a sentence for the client, not a model code; control_queue sends it as the message
// of an "invalid_request".
std::expected<NewCommand, std::string> new_command(const Json& body) {
  NewCommand c;
  if (!body.contains("device_id") || !body["device_id"].is_string())
    return std::unexpected("device_id must be a string");
  if (!body.contains("action") || !body["action"].is_string() ||
      !action_name_ok(body["action"].get<std::string>()))
    return std::unexpected("action must be a name of letters, digits and '_'");
  c.device_id = body["device_id"].get<std::string>();
  c.action = body["action"].get<std::string>();
  // The payload is not type-checked here: any JSON value is passed on, and a missing one becomes
  // {}.
  c.payload = body.value("payload", Json::object());
  // When the field is left out, the 300 seconds set in NewCommand stand.
  if (body.contains("expires_in_secs")) {
    const Json& e = body["expires_in_secs"];
    // The type test must precede get(): "300" and 300.0 are refused there. The limit is 30 * 24 *
    // 3600 = 2592000 seconds either way, so a small negative value such as -60 is accepted.
    if (!e.is_number_integer() || e.get<int64_t>() > kMaxExpirySecs || e.get<int64_t>() < -kMaxExpirySecs)
      return std::unexpected("expires_in_secs must be a whole number of seconds within 30 days");
    c.expires_in_secs = e.get<int64_t>();
  }
  return c;
}

void control_queue(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body) return control_error(res, "invalid_request", "body must be a JSON object");
  auto command = new_command(*body);
  if (!command) return control_error(res, "invalid_request", command.error());
  auto queued = queue_command(*ctx.db, ctx.now(), *command);
  // Logs only a command that was really queued; this counts on queue_command returning an object
  // with a string "id". A refusal such as unknown_device falls through to control_reply, which
  // ignores the 201 and answers 404.
  if (queued)
    ctx.log(fmt::format("command {} ({}) queued for device {}", command->action,
                        (*queued)["id"].get<std::string>(), command->device_id));
  control_reply(res, queued, 201);
}

void control_commands(Context& ctx, const Request& req, Response& res) {
  std::optional<std::string> device;
  // Without the parameter the model gets nullopt; "?device_id=" passes an empty string instead,
  // which is a different request.
  if (req.has_param("device_id")) device = req.get_param_value("device_id");
  control_reply(res, list_commands(*ctx.db, device));
}

void control_cancel(Context& ctx, const Request& req, Response& res) {
  std::string id = req.matches[1];
  auto cancelled = cancel_command_by_id(*ctx.db, ctx.now(), id);
  if (!cancelled) return control_error(res, cancelled.error());
  if (*cancelled) ctx.log(fmt::format("command {} cancelled from the dashboard", id));
  // A command that exists but was not cancelled is reported as 200 with "cancelled": false; only a
  // model error such as unknown_command changes the status.
  reply_json(res, 200, Json{{"cancelled", *cancelled}});
}

void control_manifest(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  bool ok = body && body->contains("version") && (*body)["version"].is_string();
  // The leading ok && keeps body from being dereferenced when parsing failed. An optional field
  // may be absent, but an explicit null is refused because it is not a string.
  for (const char* name : {"notes", "url"}) ok = ok && (!body->contains(name) || (*body)[name].is_string());
  if (!ok)
    return control_error(res, "invalid_request", "version must be a string; notes and url optional strings");
  // Rebuilt from the known keys, so extra fields are dropped: {"version": "1.2.0", "x": 1} is
  // stored and echoed as {"version": "1.2.0"}.
  Json value{{"version", (*body)["version"]}};
  for (const char* name : {"notes", "url"})
    if (body->contains(name)) value[name] = (*body)[name];
  auto done = set_manifest(*ctx.db, value);
  if (!done) return control_error(res, done.error());
  reply_json(res, 200, value);
}

// ---- dashboard ----

void serve_page(Response& res, std::string_view body, const char* type) {
  res.set_header("Content-Security-Policy", kDashboardCsp);
  res.set_content(std::string(body), type);
}

void install_dashboard(httplib::Server& s) {
  s.Get("/", [](const Request&, Response& res) { res.set_redirect("/dashboard"); });
  s.Get("/dashboard",
        [](const Request&, Response& res) { serve_page(res, kDashboardHtml, "text/html; charset=utf-8"); });
  s.Get("/dashboard.js", [](const Request&, Response& res) {
    serve_page(res, kDashboardJs, "text/javascript; charset=utf-8");
  });
  s.Get("/dashboard.css",
        [](const Request&, Response& res) { serve_page(res, kDashboardCss, "text/css; charset=utf-8"); });
}

template <class F>
httplib::Server::Handler bound(Context& ctx, F f) {
  // f is copied because it may be a temporary lambda that is gone once the route is registered.
  // ctx is captured by reference, so it must live as long as the server can call the handler.
  return [&ctx, f](const Request& req, Response& res) { f(ctx, req, res); };
}

// Each path here starts with /control/, which is what makes guard ask for the key. The ([^/]+)
// groups take exactly one path segment, read by the handlers as matches[1].
void install_control(httplib::Server& s, Context& ctx) {
  s.Get("/control/pairings", bound(ctx, [](Context& c, const Request&, Response& res) {
          control_reply(res, list_pairings(*c.db, c.now()));
        }));
  s.Post("/control/claim", bound(ctx, control_claim));
  s.Get("/control/devices", bound(ctx, [](Context& c, const Request&, Response& res) {
          control_reply(res, list_devices(*c.db, c.now()));
        }));
  s.Post(R"(/control/devices/([^/]+)/rename)", bound(ctx, control_rename));
  s.Post("/control/commands", bound(ctx, control_queue));
  s.Get("/control/commands", bound(ctx, control_commands));
  s.Post(R"(/control/commands/([^/]+)/cancel)", bound(ctx, control_cancel));
  s.Get("/control/tickets", bound(ctx, [](Context& c, const Request&, Response& res) {
          control_reply(res, list_tickets(*c.db));
        }));
  s.Get("/control/captures", bound(ctx, [](Context& c, const Request&, Response& res) {
          control_reply(res, list_captures(*c.db));
        }));
  s.Post("/control/manifest", bound(ctx, control_manifest));
}

void install_errors(httplib::Server& s, Context& ctx) {
  s.set_error_handler([](const Request&, Response& res) {
    // The error handler also runs for error replies that handlers wrote themselves. Only an empty
    // body is filled in, otherwise the detailed errors above would be overwritten.
    if (res.body.empty())
      reply_json(res, res.status, Json{{"message", res.status == 404 ? "Not found" : "Bad request"}});
  });
  // Catches what a handler throws, such as a failed JSON conversion. The details go to the log,
  // and the client sees only a general message; something not derived from std::exception is
  // logged as "unknown error".
  s.set_exception_handler([&ctx](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    ctx.log(fmt::format("{} {} failed: {}", req.method, req.path, what));
    reply_json(res, 500, Json{{"message", "internal error"}});
  });
}

}  // namespace

void install_routes(httplib::Server& s, Context& ctx) {
  s.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                         {"X-Frame-Options", "DENY"},
                         {"Cache-Control", "no-store"},
                         {"Referrer-Policy", "no-referrer"}});
  s.set_pre_routing_handler([&ctx](const Request& req, Response& res) { return guard(ctx, req, res); });
  // A name with other characters, such as "a-b", does not match this route and gets the plain 404
  // from the error handler rather than the PGRST202 body.
  s.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", bound(ctx, handle_rpc));
  s.Post("/functions/v1/submit-support-ticket", bound(ctx, handle_ticket));
  // The trailing slash is optional: /capture and /capture/ reach the same handler.
  s.Post(R"(/capture/?)", bound(ctx, handle_capture));
  s.Get("/latest.json", bound(ctx, handle_manifest));
  install_dashboard(s);
  install_control(s, ctx);
  install_errors(s, ctx);
}

}  // namespace orvanta::devbackend
