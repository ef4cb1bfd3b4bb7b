// The database functions under /rest/v1/rpc/: the agent's, called with the key alone, and the owners', called
// with a signed-in owner's access token. Each is found by its name and the set of its argument names, the
// caller's right to it is checked, and its arguments are read as the database reads them, in that order.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "crypto.h"
#include "http.h"
#include "rest_query.h"
#include "routes.h"
#include "text_limits.h"
#include "timefmt.h"
#include "web.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

// The agent's functions keep the strict types they were written with; the owners' read their arguments as
// PostgreSQL's json_to_record does (a number is accepted as text, "300" as an integer, ...).
enum class Kind { Text, Bool, Timestamp, OwnerText, Uuid, Integer, Jsonb };
// Device functions run for a caller without a signed-in owner, Owner functions for one with;
// handle_rpc refuses the other pairing. The role also picks how read_args treats the arguments.
enum class Role { Device, Owner };

// One parameter in the function table. Only device functions consult nullable: an owner function
// lets null through whatever this says and deals with it itself.
struct Param {
  const char* name;
  Kind kind;
  bool nullable = false;
  std::optional<Json> default_value = std::nullopt;  // when the member may be left out
};

// An owner function's arguments, read: text and uuid as strings, integer as a number, jsonb as is; null is
// SQL NULL.
using Args = Json;
using RpcHandler = void (*)(Context&, const Caller&, const Args&, Response&);

// One row of the table. handle_rpc calls the handler only after the names, the role and the
// arguments have been checked against the row.
struct RpcFunction {
  const char* name;
  Role role;
  std::vector<Param> params;
  RpcHandler handler;
};

// A model failure from a database function: named refusals are raised exceptions, the rest internal errors.
void rpc_failure(Response& res, const std::string& error) {
  // The "db: " prefix is what tells the two apart, so a model error without it reaches the client
  // as a 400 with its own text.
  if (error.starts_with("db: ")) return pg_error(res, 500, "XX000", error);
  pg_error(res, 400, "P0001", error);
}

// The names appear in error messages. Text and OwnerText share the default, since both are text to
// the client.
const char* type_name(Kind kind) {
  switch (kind) {
    case Kind::Bool:
      return "boolean";
    case Kind::Timestamp:
      return "timestamp with time zone";
    case Kind::Uuid:
      return "uuid";
    case Kind::Integer:
      return "integer";
    case Kind::Jsonb:
      return "jsonb";
    default:
      return "text";
  }
}

// The hosted API finds a function by its argument names: every member a parameter, every parameter without a
// default given.
bool accepts(const Json& args, const std::vector<Param>& params) {
  // One unknown member is enough to rule the function out. queue_command is found without
  // p_payload and p_expires_in_secs, which have defaults, but not without p_action.
  for (const auto& [key, value] : args.items())
    if (std::ranges::none_of(params, [&](const Param& p) { return key == p.name; })) return false;
  return std::ranges::all_of(params,
                             [&](const Param& p) { return p.default_value || args.contains(p.name); });
}

// Sorting makes the message independent of the order the client sent: members p_platform and
// p_device_name give "public.start_pairing(p_device_name, p_platform)".
std::string signature(const std::string& name, const Json& args) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : args.items()) keys.push_back(key);
  std::ranges::sort(keys);
  std::string list;
  for (const auto& k : keys) list += (list.empty() ? "" : ", ") + k;
  return fmt::format("public.{}({})", name, list);
}

// The text json_to_record hands a column's input function: a string's content, anything else as JSON text.
std::string input_text(const Json& v) {
  // The number 300 and the string "300" both become 300 as text, which is how an owner function
  // comes to accept either.
  return v.is_string() ? v.get<std::string>() : v.dump();
}

void bad_input(Response& res, Kind kind, const std::string& text) {
  pg_error(res, 400, "22P02", fmt::format("invalid input syntax for type {}: \"{}\"", type_name(kind), text));
}

// PostgreSQL's int4 input: spaces around an optional sign and digits.
std::optional<Json> read_integer(const std::string& text, Response& res) {
  // Only the view is trimmed; text keeps its spaces so that an error can quote the input as it
  // came.
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  // " -42 " is trimmed to "-42" and leaves "42" as digits. An empty input, or a sign alone, leaves
  // no digits and is refused below.
  std::string_view digits = !t.empty() && (t.front() == '+' || t.front() == '-') ? t.substr(1) : t;
  // Settles the syntax before any conversion: "1.5", "1e3" and "true" all end here with 22P02, not
  // with the range error.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    bad_input(res, Kind::Integer, text);
    return std::nullopt;
  }
  int32_t value = 0;
  // std::from_chars takes a leading minus but no plus, so "+7" has to lose its sign first. t
  // cannot be empty here, because digits was not.
  std::string_view number = t.front() == '+' ? t.substr(1) : t;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The syntax is already known to be good, so what fails here is the range: "2147483647" is read,
  // "2147483648" answers 22003.
  if (ec != std::errc() || end != number.data() + number.size()) {
    pg_error(res, 400, "22003", fmt::format("value \"{}\" is out of range for type integer", text));
    return std::nullopt;
  }
  return Json(value);
}

// One owner-function argument as the database reads it; nullopt after answering its error.
std::optional<Json> read_owner_arg(const Param& p, const Json& v, Response& res) {
  // Null is accepted for each kind and handed on as SQL NULL; refusing it, where it matters, is
  // left to the function called.
  if (v.is_null()) return Json(nullptr);
  switch (p.kind) {
    case Kind::Jsonb:
      return v;
    case Kind::Integer:
      // A JSON number goes through its text, so 300 passes while 3.5 becomes "3.5" and is a syntax
      // error.
      return read_integer(input_text(v), res);
    case Kind::Uuid: {
      auto id = parse_pg_uuid(input_text(v));
      if (!id) bad_input(res, Kind::Uuid, input_text(v));
      // The handler gets the parser's result, not the text the client sent.
      return id ? std::optional<Json>(*id) : std::nullopt;
    }
    default:
      return Json(input_text(v));
  }
}

// No conversion takes place for device functions: the string "true" does not fit a Bool, nor the
// number 5 a Text.
bool device_arg_fits(const Json& v, const Param& p) {
  if (v.is_null()) return p.nullable;
  switch (p.kind) {
    case Kind::Bool:
      return v.is_boolean();
    case Kind::Timestamp:
      // The timestamp is parsed only to test it; read_args then passes on the string as sent.
      return v.is_string() && parse_rfc3339(v.get<std::string>()).has_value();
    default:
      return v.is_string();
  }
}

// The arguments as the function sees them; nullopt after answering with the error.
std::optional<Args> read_args(const RpcFunction& fn, const Json& body, Response& res) {
  // The result has one member for each parameter, given or defaulted, which is why the handlers
  // can use args.at() without checking. The caller must have matched body with accepts() first.
  Args args = Json::object();
  for (const Param& p : fn.params) {
    if (!body.contains(p.name)) {
      // The dereference relies on accepts(): a function with a missing argument and no default for
      // it is never chosen.
      args[p.name] = *p.default_value;
      continue;
    }
    const Json& v = body.at(p.name);
    // Owner arguments are converted, device arguments only tested and then copied unchanged.
    if (fn.role == Role::Owner) {
      auto read = read_owner_arg(p, v, res);
      if (!read) return std::nullopt;
      args[p.name] = *read;
      continue;
    }
    if (!device_arg_fits(v, p)) {
      // Null gets a code of its own, 22004, so that a client can tell a missing value from one of
      // the wrong type, 22P02.
      if (v.is_null())
        pg_error(res, 400, "22004", fmt::format("null value not allowed for {}", p.name));
      else
        pg_error(res, 400, "22P02",
                 fmt::format("invalid input syntax for type {}: {}", type_name(p.kind), v.dump()));
      return std::nullopt;
    }
    args[p.name] = v;
  }
  return args;
}

// Null reads as an empty string here. Where null and "" must stay apart, use opt_text_arg.
std::string text_arg(const Json& args, const char* name) {
  const Json& v = args.at(name);
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Keeps null apart from an empty string: null gives nullopt, "" gives an empty string.
std::optional<std::string> opt_text_arg(const Json& args, const char* name) {
  const Json& v = args.at(name);
  return v.is_string() ? std::optional(v.get<std::string>()) : std::nullopt;
}

// Valid only for a caller with an owner. The role check in handle_rpc ensures that for the
// functions marked Role::Owner, so a device function must not call this.
const std::string& owner_of(const Caller& caller) {
  return caller.owner->user_id;
}

// ---- the agent's functions ----

void rpc_start_pairing(Context& ctx, const Caller&, const Args& args, Response& res) {
  std::string name = text_arg(args, "p_device_name");
  std::string platform = text_arg(args, "p_platform");
  std::string hash = text_arg(args, "p_claim_token_hash");
  // Everything is checked before the model is called, so a refused request issues no code. With
  // several faults the first check decides: a bad hash is reported even when the name is empty
  // too.
  if (!is_sha256_hex(hash)) return pg_error(res, 400, "P0001", "invalid claim token hash");
  if (name.empty() || platform.empty()) return pg_error(res, 400, "P0001", "invalid device name or platform");
  // Lengths are counted in characters, not bytes, so a name in a non-Latin script gets the same
  // room as an ASCII one.
  if (utf8_chars(name) > limits::kDeviceName) return pg_error(res, 400, "P0001", "device_name_too_long");
  if (utf8_chars(platform) > limits::kPlatform) return pg_error(res, 400, "P0001", "platform_too_long");
  auto code = start_pairing(*ctx.db, ctx.now(), ctx.options.code_ttl_ms, name, platform, hash);
  if (!code) return rpc_failure(res, code.error());
  // The device name is the client's own text; quoting it as JSON keeps a line break in it from
  // splitting the log line.
  ctx.log(fmt::format("pairing code {} issued to {}", *code, Json(name).dump()));
  reply_json(res, 200, Json(*code));
}

void rpc_check_pairing(Context& ctx, const Caller&, const Args& args, Response& res) {
  auto found =
      check_pairing(*ctx.db, ctx.now(), text_arg(args, "p_code"), text_arg(args, "p_claim_token_hash"));
  if (!found) return rpc_failure(res, found.error());
  // The answer is a list of rows: with nothing to hand over it is an empty array with status 200,
  // not an error, so the agent has to look at the length.
  Json rows = Json::array();
  if (*found) {
    rows.push_back(Json{{"device_id", (*found)->device_id}, {"device_token", (*found)->device_token}});
    ctx.log(fmt::format("device {} received its token", (*found)->device_id));
  }
  reply_json(res, 200, rows);
}

void rpc_device_offline(Context& ctx, const Caller&, const Args& args, Response& res) {
  auto done = mark_offline(*ctx.db, text_arg(args, "p_device_token"));
  if (!done) return rpc_failure(res, done.error());
  // Success has nothing to report, so the answer is a bare 204 without a body.
  res.status = 204;
}

void rpc_device_heartbeat(Context& ctx, const Caller&, const Args& args, Response& res) {
  // get<bool>() would throw on null or another type; read_args has already refused both, since the
  // two Bool parameters are not nullable.
  Heartbeat beat{.remote_enabled = args.at("p_remote_enabled").get<bool>(),
                 .keep_awake_until = opt_text_arg(args, "p_keep_awake_until"),
                 .app_version = text_arg(args, "p_app_version"),
                 .keep_awake_lid_closed = args.at("p_keep_awake_lid_closed").get<bool>()};
  if (utf8_chars(beat.app_version) > limits::kAppVersion)
    return pg_error(res, 400, "P0001", "app_version_too_long");
  auto known = record_heartbeat(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), beat);
  if (!known) return rpc_failure(res, known.error());
  reply_json(res, 200, Json(*known));
}

void rpc_device_self(Context& ctx, const Caller&, const Args& args, Response& res) {
  auto self = device_self(*ctx.db, text_arg(args, "p_device_token"));
  if (!self) return rpc_failure(res, self.error());
  reply_json(res, 200, *self);
}

void rpc_fetch_commands(Context& ctx, const Caller&, const Args& args, Response& res) {
  auto rows = fetch_commands(*ctx.db, text_arg(args, "p_device_token"));
  if (!rows) return rpc_failure(res, rows.error());
  reply_json(res, 200, *rows);
}

void rpc_complete_command(Context& ctx, const Caller&, const Args& args, Response& res) {
  std::string status = text_arg(args, "p_status");
  // The agent may report only these two outcomes; another word is refused before the command is
  // touched.
  if (status != kSucceeded && status != kFailed) return pg_error(res, 400, "P0001", "invalid status");
  std::string id = text_arg(args, "p_command_id");
  auto error = opt_text_arg(args, "p_error");
  auto done = complete_command(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), id, status, error);
  if (!done) return rpc_failure(res, done.error());
  // The id and the error are free text from the agent, hence the JSON quoting. Without an error
  // the line ends after the status.
  ctx.log(fmt::format("command {} reported {}{}", Json(id).dump(), status,
                      error ? ": " + Json(*error).dump() : ""));
  res.status = 204;
}

void rpc_cancel_command(Context& ctx, const Caller&, const Args& args, Response& res) {
  std::string id = text_arg(args, "p_command_id");
  auto cancelled = cancel_command(*ctx.db, ctx.now(), text_arg(args, "p_device_token"), id);
  if (!cancelled) return rpc_failure(res, cancelled.error());
  // Logged only when something was cancelled; the client gets 200 with true or false either way.
  if (*cancelled) ctx.log(fmt::format("command {} cancelled by the device", id));
  reply_json(res, 200, Json(*cancelled));
}

// ---- the owners' functions ----

void rpc_claim_pairing_code(Context& ctx, const Caller& caller, const Args& args, Response& res) {
  auto answer = claim_pairing_code(*ctx.db, ctx.now(), owner_of(caller), opt_text_arg(args, "p_code"));
  if (!answer) return rpc_failure(res, answer.error());
  // A refused claim is not a failure of the call: the model returns an object with an error member
  // and no device_id string, and it goes out with status 200 like a success.
  if ((*answer)["device_id"].is_string())
    ctx.log(fmt::format("device {} claimed by owner {}", (*answer)["device_id"].get<std::string>(),
                        owner_of(caller)));
  else
    ctx.log(
        fmt::format("owner {}'s claim refused: {}", owner_of(caller), (*answer)["error"].get<std::string>()));
  reply_json(res, 200, *answer);
}

void rpc_rename_device(Context& ctx, const Caller& caller, const Args& args, Response& res) {
  // A null display name is passed on as nullopt, apart from an empty one.
  auto renamed = rename_device(*ctx.db, owner_of(caller), text_arg(args, "p_device_id"),
                               opt_text_arg(args, "p_display_name"));
  if (!renamed) return rpc_failure(res, renamed.error());
  reply_json(res, 200, *renamed);
}

void rpc_queue_command(Context& ctx, const Caller& caller, const Args& args, Response& res) {
  // Null and left out differ for the two optional arguments: left out, read_args has already put
  // in {} and 300; sent as null, they arrive here as nullopt.
  NewCommand command{
      .device_id = text_arg(args, "p_device_id"),
      .action = opt_text_arg(args, "p_action"),
      .payload = args.at("p_payload").is_null() ? std::nullopt : std::optional(args.at("p_payload")),
      .expires_in_secs = args.at("p_expires_in_secs").is_null()
                             ? std::nullopt
                             : std::optional(args.at("p_expires_in_secs").get<int64_t>())};
  auto queued = queue_command(*ctx.db, ctx.now(), owner_of(caller), command);
  if (!queued) return rpc_failure(res, queued.error());
  ctx.log(fmt::format("command {} ({}) queued for device {}", *command.action,
                      (*queued)["id"].get<std::string>(), command.device_id));
  reply_json(res, 200, *queued);
}

void rpc_withdraw_command(Context& ctx, const Caller& caller, const Args& args, Response& res) {
  // An id sent as null arrives as an empty string; any other has been through the uuid parser.
  auto answer = withdraw_command(*ctx.db, ctx.now(), owner_of(caller), text_arg(args, "p_command_id"));
  if (!answer) return rpc_failure(res, answer.error());
  reply_json(res, 200, *answer);
}

// The single list of what can be called: a function missing from it answers 404. It is built once
// and returned by reference, so the iterators handle_rpc takes from separate calls belong to the
// same vector.
const std::vector<RpcFunction>& rpc_functions() {
  static const std::vector<RpcFunction> table = {
      {"start_pairing",
       Role::Device,
       {{"p_device_name", Kind::Text}, {"p_platform", Kind::Text}, {"p_claim_token_hash", Kind::Text}},
       rpc_start_pairing},
      {"check_pairing",
       Role::Device,
       {{"p_code", Kind::Text}, {"p_claim_token_hash", Kind::Text}},
       rpc_check_pairing},
      {"device_offline", Role::Device, {{"p_device_token", Kind::Text}}, rpc_device_offline},
      {"device_heartbeat",
       Role::Device,
       {{"p_device_token", Kind::Text},
        {"p_remote_enabled", Kind::Bool},
        {"p_keep_awake_until", Kind::Timestamp, true},
        {"p_app_version", Kind::Text},
        {"p_keep_awake_lid_closed", Kind::Bool}},
       rpc_device_heartbeat},
      {"device_self", Role::Device, {{"p_device_token", Kind::Text}}, rpc_device_self},
      {"fetch_commands", Role::Device, {{"p_device_token", Kind::Text}}, rpc_fetch_commands},
      {"complete_command",
       Role::Device,
       {{"p_device_token", Kind::Text},
        {"p_command_id", Kind::Text},
        {"p_status", Kind::Text},
        {"p_error", Kind::Text, true}},
       rpc_complete_command},
      {"cancel_command",
       Role::Device,
       {{"p_device_token", Kind::Text}, {"p_command_id", Kind::Text}},
       rpc_cancel_command},
      {"claim_pairing_code", Role::Owner, {{"p_code", Kind::OwnerText}}, rpc_claim_pairing_code},
      {"rename_device",
       Role::Owner,
       {{"p_device_id", Kind::Uuid}, {"p_display_name", Kind::OwnerText}},
       rpc_rename_device},
      {"queue_command",
       Role::Owner,
       {{"p_device_id", Kind::Uuid},
        {"p_action", Kind::OwnerText},
        {"p_payload", Kind::Jsonb, true, Json::object()},
        {"p_expires_in_secs", Kind::Integer, true, Json(300)}},
       rpc_queue_command},
      {"withdraw_command", Role::Owner, {{"p_command_id", Kind::Uuid}}, rpc_withdraw_command},
  };
  return table;
}

// Each step answers its own error and stops, so a handler sees only a permitted call with complete
// arguments. The function is looked up before the role is checked, hence an unknown name is a 404
// for every caller.
void handle_rpc(Context& ctx, const Request& req, Response& res) {
  auto caller = database_caller(ctx, req, res);
  // database_caller has answered already when it returns nothing.
  if (!caller) return;
  std::string name = req.matches[1];
  auto body = json_object(req);
  if (!body) return pg_error(res, 400, "PGRST102", "Empty or invalid json");
  // Name and arguments must both match: a known name with a misspelt argument is "not found" too,
  // and the message then lists the names that were sent.
  auto fn = std::ranges::find_if(
      rpc_functions(), [&](const RpcFunction& f) { return name == f.name && accepts(*body, f.params); });
  if (fn == rpc_functions().end())
    return pg_error(
        res, 404, "PGRST202",
        fmt::format("Could not find the function {} in the schema cache", signature(name, *body)));
  // The agent's functions are granted to the key alone, the owners' to signed-in owners alone.
  bool owner = caller->owner.has_value();
  // A signed-in owner calling an agent function gets 403, as signing in would not help; a caller
  // with the key alone asking for an owner function gets 401.
  if (owner != (fn->role == Role::Owner))
    return pg_error(res, owner ? 403 : 401, "42501",
                    fmt::format("permission denied for function {}", fn->name));
  auto args = read_args(*fn, *body, res);
  // Without args the error is already in res, and writing to it again would replace it.
  if (args) fn->handler(ctx, *caller, *args, res);
}

}  // namespace

void install_rpc_routes(web::Router& s, Context& ctx) {
  s.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", bound(ctx, handle_rpc));
}

}  // namespace orvanta::devbackend
