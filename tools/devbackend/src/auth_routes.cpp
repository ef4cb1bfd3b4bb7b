// The part of the hosted auth service (/auth/v1/) that supabase-js uses for password accounts: sign-up
// (always confirmed: there is no mail here), sign-in, refresh, the current user and sign-out. Errors come in
// the shape auth-js reads: {"code", "message"} with the X-Supabase-Api-Version header when the request names
// that version (auth-js always does), else the older {"code": status, "error_code", "msg"}.
#include <fmt/core.h>

#include "auth.h"
#include "http.h"
#include "routes.h"
#include "web.h"

namespace orvanta::devbackend {
namespace {

using web::Request;
using web::Response;

constexpr const char* kApiVersionHeader = "X-Supabase-Api-Version";
constexpr const char* kApiVersion = "2024-01-01";

void auth_error(const Request& req, Response& res, const AuthError& e, const Json& extra = Json::object()) {
  res.set_header("x-sb-error-code", e.code);
  Json body;
  if (req.get_header_value(kApiVersionHeader) >= kApiVersion) {
    res.set_header(kApiVersionHeader, kApiVersion);
    body = Json{{"code", e.code}, {"message", e.message}};
  } else {
    body = Json{{"code", e.status}, {"error_code", e.code}, {"msg", e.message}};
  }
  for (const auto& [key, value] : extra.items()) body[key] = value;
  reply_json(res, e.status, body);
}

void session_reply(const Request& req, Response& res, const std::expected<Session, AuthError>& session) {
  if (session) return reply_json(res, 200, session_json(*session));
  Json extra = Json::object();
  if (session.error().code == "weak_password")
    extra["weak_password"] = {{"reasons", Json::array({"length"})}};
  auth_error(req, res, session.error(), extra);
}

std::optional<Json> auth_body(const Request& req, Response& res) {
  auto body = json_object(req);
  if (!body) auth_error(req, res, {400, "bad_json", "Could not parse request body as JSON"});
  return body;
}

std::string string_member(const Json& body, const char* name) {
  return body.contains(name) && body[name].is_string() ? body[name].get<std::string>() : std::string();
}

// The signed-in user a request's bearer token names; nullopt after answering why there is none.
std::optional<Claims> signed_in(Context& ctx, const Request& req, Response& res) {
  if (!req.has_header("Authorization")) {
    auth_error(req, res, {401, "no_authorization", "This endpoint requires a valid Bearer token"});
    return std::nullopt;
  }
  auto token = user_token(ctx, req);
  if (!token) {
    auth_error(req, res, {403, "bad_jwt", "invalid claim: missing sub claim"});
    return std::nullopt;
  }
  auto claims = verify_access_token(*ctx.db, ctx.jwt_secret, ctx.now(), *token);
  if (claims) return *claims;
  const std::string prefix = "invalid JWT: unable to parse or verify signature, ";
  switch (claims.error()) {
    case TokenProblem::Malformed:
      auth_error(req, res, {403, "bad_jwt", prefix + "token is malformed"});
      break;
    case TokenProblem::BadSignature:
      auth_error(req, res, {403, "bad_jwt", prefix + "signature is invalid"});
      break;
    case TokenProblem::Expired:
      auth_error(req, res, {403, "bad_jwt", prefix + "token has invalid claims: token is expired"});
      break;
    case TokenProblem::SessionEnded:
      auth_error(req, res, {403, "session_not_found", "Session from session_id claim in JWT does not exist"});
      break;
  }
  return std::nullopt;
}

void handle_signup(Context& ctx, const Request& req, Response& res) {
  auto body = auth_body(req, res);
  if (!body) return;
  if (!body->contains("email") && body->contains("phone"))
    return auth_error(req, res, {400, "phone_provider_disabled", "Phone signups are disabled"});
  Json metadata = body->contains("data") && !(*body)["data"].is_null() ? (*body)["data"] : Json::object();
  auto session = sign_up(*ctx.db, ctx.signer(), ctx.now(), ctx.options.password_iterations,
                         string_member(*body, "email"), string_member(*body, "password"), metadata);
  if (session) ctx.log(fmt::format("user {} signed up", session->user.id));
  session_reply(req, res, session);
}

void handle_token(Context& ctx, const Request& req, Response& res) {
  auto body = auth_body(req, res);
  if (!body) return;
  const std::string grant = req.get_param_value("grant_type");
  if (grant == "password") {
    if (!body->contains("email"))
      return auth_error(req, res, {400, "validation_failed", "Only e-mail sign-in is available here"});
    auto session = sign_in(*ctx.db, ctx.signer(), ctx.now(), string_member(*body, "email"),
                           string_member(*body, "password"));
    ctx.log(session ? fmt::format("user {} signed in", session->user.id)
                    : std::string("a sign-in was refused"));
    return session_reply(req, res, session);
  }
  if (grant == "refresh_token")
    return session_reply(
        req, res, refresh_session(*ctx.db, ctx.signer(), ctx.now(), string_member(*body, "refresh_token")));
  auth_error(req, res, {400, "validation_failed", "unsupported_grant_type"});
}

void handle_user(Context& ctx, const Request& req, Response& res) {
  auto claims = signed_in(ctx, req, res);
  if (!claims) return;
  auto user = find_user(*ctx.db, claims->user_id);
  if (!user) return auth_error(req, res, {500, "unexpected_failure", user.error()});
  if (!*user)
    return auth_error(req, res, {403, "user_not_found", "User from sub claim in JWT does not exist"});
  reply_json(res, 200, user_json(**user));
}

void handle_logout(Context& ctx, const Request& req, Response& res) {
  auto claims = signed_in(ctx, req, res);
  if (!claims) return;
  const std::string scope_text = req.has_param("scope") ? req.get_param_value("scope") : "global";
  SignOutScope scope = SignOutScope::Global;
  if (scope_text == "local")
    scope = SignOutScope::Local;
  else if (scope_text == "others")
    scope = SignOutScope::Others;
  else if (scope_text != "global")
    return auth_error(req, res, {400, "validation_failed", "Unsupported logout scope"});
  auto done = sign_out(*ctx.db, *claims, scope);
  if (!done) return auth_error(req, res, {500, "unexpected_failure", done.error()});
  ctx.log(fmt::format("user {} signed out ({})", claims->user_id, scope_text));
  res.status = 204;
}

void handle_other(Context&, const Request& req, Response& res) {
  auth_error(req, res,
             {404, "not_found", "devbackend has password sign-up, sign-in, refresh, user and logout only"});
}

}  // namespace

void install_auth_routes(web::Router& s, Context& ctx) {
  s.Post("/auth/v1/signup", bound(ctx, handle_signup));
  s.Post("/auth/v1/token", bound(ctx, handle_token));
  s.Get("/auth/v1/user", bound(ctx, handle_user));
  s.Post("/auth/v1/logout", bound(ctx, handle_logout));
  s.Get(R"(/auth/v1/.*)", bound(ctx, handle_other));
  s.Post(R"(/auth/v1/.*)", bound(ctx, handle_other));
  s.Put(R"(/auth/v1/.*)", bound(ctx, handle_other));
}

}  // namespace orvanta::devbackend
