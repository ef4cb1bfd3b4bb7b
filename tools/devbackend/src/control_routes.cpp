// The control API (/control/*): the owners' operations over every device at once, with the checks of the
// owners' functions, plus what tests and scripts look at (pairings, tickets, usage events, the manifest).
// Errors are {"error", "message"?} with 400, 404, 409 or 410.
#include <fmt/core.h>

#include <map>

#include "http.h"
#include "routes.h"
#include "web.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

int control_status(const std::string& error) {
  static const std::map<std::string, int> statuses = {
      {"unknown_code", 404}, {"unknown_device", 404},  {"unknown_command", 404}, {"unknown_owner", 404},
      {"code_expired", 410}, {"already_claimed", 409}, {"invalid_request", 400}};
  auto it = statuses.find(error);
  return it == statuses.end() ? 500 : it->second;
}

void control_error(Response& res, const std::string& error, const std::string& message = {}) {
  Json body{{"error", error}};
  if (!message.empty()) body["message"] = message;
  reply_json(res, control_status(error), body);
}

// A model refusal of the owners' checks is a request error here; its code is the message.
void model_error(Response& res, const std::string& error) {
  if (control_status(error) != 500 || error.starts_with("db: ")) return control_error(res, error);
  control_error(res, "invalid_request", error);
}

template <class T>
void control_reply(Response& res, const std::expected<T, std::string>& result, int status = 200) {
  if (!result) return model_error(res, result.error());
  reply_json(res, status, *result);
}

// body {"code", "owner"?: e-mail of a local user to own the device}
void control_claim(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body || !body->contains("code") || !(*body)["code"].is_string())
    return control_error(res, "invalid_request", "code must be a string");
  OwnerId owner = kEveryDevice;
  if (body->contains("owner")) {
    if (!(*body)["owner"].is_string())
      return control_error(res, "invalid_request", "owner must be an e-mail address");
    auto user = user_by_email(*ctx.db, (*body)["owner"].get<std::string>());
    if (!user) return control_error(res, user.error());
    if (!*user) return control_error(res, "unknown_owner");
    owner = *user;
  }
  auto id = claim_code(*ctx.db, ctx.now(), (*body)["code"].get<std::string>(), owner);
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
  if (!v.is_string() && !v.is_null())
    return control_error(res, "invalid_request", "display_name must be a non-empty string or null");
  std::optional<std::string> name;
  if (v.is_string()) name = v.get<std::string>();
  control_reply(res, rename_device(*ctx.db, kEveryDevice, req.matches[1], name));
}

std::expected<NewCommand, std::string> new_command(const Json& body) {
  NewCommand c;
  if (!body.contains("device_id") || !body["device_id"].is_string())
    return std::unexpected("device_id must be a string");
  if (!body.contains("action") || !body["action"].is_string())
    return std::unexpected("action must be a name of letters, digits and '_'");
  c.device_id = body["device_id"].get<std::string>();
  c.action = body["action"].get<std::string>();
  c.payload = body.value("payload", Json::object());
  if (body.contains("expires_in_secs")) {
    const Json& e = body["expires_in_secs"];
    if (!e.is_number_integer()) return std::unexpected("expires_in_secs must be a whole number of seconds");
    c.expires_in_secs = e.get<int64_t>();
  }
  return c;
}

void control_queue(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body) return control_error(res, "invalid_request", "body must be a JSON object");
  auto command = new_command(*body);
  if (!command) return control_error(res, "invalid_request", command.error());
  auto queued = queue_command(*ctx.db, ctx.now(), kEveryDevice, *command);
  if (queued)
    ctx.log(fmt::format("command {} ({}) queued for device {}", *command->action,
                        (*queued)["id"].get<std::string>(), command->device_id));
  control_reply(res, queued, 201);
}

void control_commands(Context& ctx, const Request& req, Response& res) {
  std::optional<std::string> device;
  if (req.has_param("device_id")) device = req.get_param_value("device_id");
  control_reply(res, list_commands(*ctx.db, device));
}

void control_cancel(Context& ctx, const Request& req, Response& res) {
  std::string id = req.matches[1];
  auto cancelled = cancel_command_by_id(*ctx.db, ctx.now(), id);
  if (!cancelled) return control_error(res, cancelled.error());
  if (*cancelled) ctx.log(fmt::format("command {} cancelled through the control API", id));
  reply_json(res, 200, Json{{"cancelled", *cancelled}});
}

void control_manifest(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  bool ok = body && body->contains("version") && (*body)["version"].is_string();
  for (const char* name : {"notes", "url"}) ok = ok && (!body->contains(name) || (*body)[name].is_string());
  if (!ok)
    return control_error(res, "invalid_request", "version must be a string; notes and url optional strings");
  Json value{{"version", (*body)["version"]}};
  for (const char* name : {"notes", "url"})
    if (body->contains(name)) value[name] = (*body)[name];
  auto done = set_manifest(*ctx.db, value);
  if (!done) return control_error(res, done.error());
  reply_json(res, 200, value);
}

}  // namespace

void install_control_routes(web::Router& s, Context& ctx) {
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
  s.Get("/control/traffic", bound(ctx, [](Context& c, const Request&, Response& res) {
          reply_json(res, 200,
                     Json{{"agent_requests", c.traffic.agent_requests},
                          {"agent_connections", c.traffic.agent_peers.size()},
                          {"websockets", c.traffic.websockets}});
        }));
}

}  // namespace orvanta::devbackend
