/*
 * Decides who may reach the development backend over HTTP and wires up its routes. A guard runs
 * ahead of routing: it checks the Host header, sorts the path into a gate and, for a gated path,
 * compares the caller's key. Realtime handshakes, which do not pass through the router, reuse the
 * same guard. The support ticket, capture and manifest handlers are here too; the two that take a
 * body check its JSON themselves, and all of them leave the work to model functions and turn a
 * failure into a status. Registration order matters, since the static catch-all has to come last.
 */
#include "routes.h"
#include "web.h"

#include <fmt/core.h>

#include "crypto.h"
#include "http.h"
#include "model.h"
#include "text_limits.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

// ---- access ----

bool host_allowed(const Request& req, int port) {
  std::string host = req.get_header_value("Host");
  // The match is exact, port included: with port 54321, "localhost:54321" passes, while plain
  // "localhost" or another port is refused.
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// None means that no key is asked for, as with /latest.json and /capture; the Host check still
// applies there.
enum class Gate { None, DatabaseApi, KeyOnly, Control, Realtime };

Gate gate_of(const std::string& path) {
  // Realtime matches its whole path, the others a prefix, so a new route under one of these
  // prefixes is gated without further work, and one outside them asks for no key.
  if (path == kRealtimePath) return Gate::Realtime;
  if (path.starts_with("/rest/v1/") || path.starts_with("/auth/v1/")) return Gate::DatabaseApi;
  if (path.starts_with("/functions/v1/")) return Gate::KeyOnly;
  if (path.starts_with("/control/")) return Gate::Control;
  return Gate::None;
}

// The gateway's answer to a missing or wrong key; nullopt when the key is right. The database API and auth
// also take "Bearer ACCESS_TOKEN", which their routes check; elsewhere Authorization, when sent, must carry
// the key itself.
std::optional<Json> key_problem(const Request& req, const std::string& key, Gate gate) {
  // A WebSocket from a browser cannot carry headers of its own: Realtime takes the key in the query.
  if (gate == Gate::Realtime && req.has_param("apikey")) {
    // Once the query carries a key, it alone decides: a right apikey header does not make up for a
    // wrong ?apikey=.
    if (constant_time_equal(req.get_param_value("apikey"), key)) return std::nullopt;
    return Json{{"message", "Invalid API key"},
                {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
  }
  if (!req.has_header("apikey"))
    return Json{{"message", "No API key found in request"},
                {"hint", "No `apikey` request header or url param was found."}};
  Json invalid{{"message", "Invalid API key"},
               {"hint", "Double check your Supabase `anon` or `service_role` API key."}};
  if (!constant_time_equal(req.get_header_value("apikey"), key)) return invalid;
  if (!req.has_header("Authorization")) return std::nullopt;
  const std::string authorization = req.get_header_value("Authorization");
  // Only the scheme is looked at here: "Bearer " with some token after it goes on to the route,
  // "Basic ..." is refused.
  if (gate == Gate::DatabaseApi)
    return authorization.starts_with("Bearer ") ? std::nullopt : std::optional(invalid);
  if (!constant_time_equal(authorization, "Bearer " + key)) return invalid;
  return std::nullopt;
}

// A refusal answers before the request's body is read; closing the connection keeps those unread bytes from
// being taken for the client's next request.
web::HandlerResponse refuse(Response& res, int status, const Json& body) {
  reply_json(res, status, body);
  res.set_header("Connection", "close");
  return web::HandlerResponse::Handled;
}

// Handled means that res already holds a refusal; Unhandled lets the request go on to its route.
web::HandlerResponse guard(Context& ctx, const Request& req, Response& res) {
  // Loopback binding alone does not stop a web page in the user's browser from reaching us through a
  // rebound host name; the Host check does, and the key header forces a preflight we never grant.
  if (!host_allowed(req, ctx.port.load())) return refuse(res, 403, Json{{"message", "Host not allowed"}});
  Gate gate = gate_of(req.path);
  if (gate == Gate::None) return web::HandlerResponse::Unhandled;
  // Control routes ask for the control key when one is set and fall back to the anon key when it
  // is empty; the other gates use the anon key.
  const std::string& key = gate == Gate::Control && !ctx.options.control_key.empty() ? ctx.options.control_key
                                                                                     : ctx.options.anon_key;
  if (auto problem = key_problem(req, key, gate)) return refuse(res, 401, *problem);
  return web::HandlerResponse::Unhandled;
}

// ---- edge function, manifest, capture sink ----

constexpr const char* kTicketNotStored = "The ticket could not be stored.";

void edge_error(Response& res, int status, const std::string& error, const std::string& message) {
  reply_json(res, status, Json{{"error", error}, {"message", message}});
}

// Returns the first problem found. handle_ticket reads the members with get<std::string>() and no
// checks of its own, so it must call this first.
std::optional<std::string> ticket_problem(const Json& body) {
  for (const char* name : {"app_version", "category", "message", "platform", "subject"})
    if (!body.contains(name) || !body[name].is_string()) return fmt::format("{} must be a string", name);
  // Leaving diagnostics out is refused, while an explicit null is accepted: a client with nothing
  // to attach still has to say so.
  if (!body.contains("diagnostics") || !(body["diagnostics"].is_object() || body["diagnostics"].is_null()))
    return "diagnostics must be an object or null";
  // Trimming serves the test alone: a subject of three spaces counts as empty, but "  help " is
  // passed on with its spaces.
  if (trim_space(body["subject"].get<std::string>()).empty()) return "subject is empty";
  if (trim_space(body["message"].get<std::string>()).empty()) return "message is empty";
  return std::nullopt;
}

void handle_ticket(Context& ctx, const Request& req, Response& res) {
  std::string token = req.get_header_value("X-Device-Token");
  auto device = device_for_token(*ctx.db, token);
  // A failed lookup is the server's fault and answers 500; a lookup that worked but found no
  // device answers 401 below. The two must stay apart, or a database error would look like a bad
  // token.
  if (!device) {
    ctx.log("support ticket: " + device.error());
    return edge_error(res, 500, "internal", kTicketNotStored);
  }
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
  // add_ticket applies checks of its own, and its error strings are sorted into statuses here. An
  // error that matches none of these tests ends as a 500 with a fixed message, so a new refusal in
  // the model needs a line here to reach the client.
  if (!id && id.error().ends_with("_too_long")) return edge_error(res, 400, "invalid_request", id.error());
  if (!id && id.error() == "too_many_tickets") return edge_error(res, 429, "rate_limited", id.error());
  if (!id && id.error() == "invalid_token")
    return edge_error(res, 401, "invalid_token", "Unknown or missing device token.");
  if (!id) {
    // The database's own words stay in the log: they are not the caller's to read.
    ctx.log("support ticket: " + id.error());
    return edge_error(res, 500, "internal", kTicketNotStored);
  }
  ctx.log(fmt::format("support ticket {} from device {}", *id, **device));
  reply_json(res, 200, Json{{"ok", true}, {"ticket_id", *id}});
}

void handle_capture(Context& ctx, const Request& req, Response& res) {
  auto body = json_object(req);
  auto invalid = [&](const std::string& detail) {
    reply_json(res, 400, Json{{"type", "validation_error"}, {"code", "invalid_payload"}, {"detail", detail}});
  };
  if (!body) return invalid("The body must be a JSON object.");
  for (const char* name : {"api_key", "event", "distinct_id"})
    if (!body->contains(name) || !(*body)[name].is_string() || (*body)[name].get<std::string>().empty())
      return invalid(fmt::format("{} must be a non-empty string", name));
  // A missing properties becomes {}, but one sent as null is present and so fails the object test.
  Json properties = body->value("properties", Json::object());
  if (!properties.is_object()) return invalid("properties must be an object");
  auto done = add_capture(*ctx.db, ctx.now(), (*body)["event"].get<std::string>(),
                          (*body)["distinct_id"].get<std::string>(), properties);
  if (!done) return reply_json(res, 500, Json{{"detail", done.error()}});
  reply_json(res, 200, Json{{"status", 1}});
}

void handle_manifest(Context& ctx, const Request&, Response& res) {
  auto value = manifest(*ctx.db);
  if (!value) return reply_json(res, 500, Json{{"error", value.error()}});
  reply_json(res, 200, *value);
}

void install_errors(web::Router& s, Context& ctx) {
  s.set_error_handler([](const Request&, Response& res) {
    // Only an empty body is filled in, so an error a route has already worded is kept. A bare 404
    // reads "Not found", any other status, such as 405, "Bad request".
    if (res.body.empty())
      reply_json(res, res.status, Json{{"message", res.status == 404 ? "Not found" : "Bad request"}});
  });
  s.set_exception_handler([&ctx](const Request& req, Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    // The exception arrives as a pointer, and rethrowing it is the way to reach what(); something
    // not derived from std::exception leaves "unknown error" in place.
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    // JSON quoting escapes line breaks in the path and the message, so one failure stays one log
    // line.
    ctx.log(fmt::format("{} {} failed: {}", req.method, Json(req.path).dump(), Json(what).dump()));
    reply_json(res, 500, Json{{"message", "internal error"}});
  });
}

}  // namespace

web::Headers security_headers() {
  return {{"X-Content-Type-Options", "nosniff"},
          {"X-Frame-Options", "DENY"},
          {"Cache-Control", "no-store"},
          {"Referrer-Policy", "no-referrer"},
          {"Cross-Origin-Resource-Policy", "same-origin"},
          {"Cross-Origin-Opener-Policy", "same-origin"}};
}

std::optional<web::Response> realtime_refusal(Context& ctx, const web::Request& req) {
  web::Response res;
  // This answer is sent without the router, so the router's default headers have to be put on by
  // hand.
  res.headers = security_headers();
  if (guard(ctx, req, res) == web::HandlerResponse::Handled) return res;
  return std::nullopt;
}

void install_routes(web::Router& s, Context& ctx) {
  s.set_default_headers(security_headers());
  // The handler keeps a reference to ctx, so the context must outlive the router.
  s.set_pre_routing_handler([&ctx](const Request& req, Response& res) { return guard(ctx, req, res); });
  install_rpc_routes(s, ctx);
  install_rest_routes(s, ctx);
  install_auth_routes(s, ctx);
  s.Post("/functions/v1/submit-support-ticket", bound(ctx, handle_ticket));
  // Matches both /capture and /capture/.
  s.Post(R"(/capture/?)", bound(ctx, handle_capture));
  s.Get("/latest.json", bound(ctx, handle_manifest));
  install_control_routes(s, ctx);
  install_errors(s, ctx);
  install_static_routes(s, ctx);  // last: its catch-all answers every other GET
}

}  // namespace orvanta::devbackend
