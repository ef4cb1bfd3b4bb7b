/*
 * Writes JSON answers and works out who is calling the database API. database_caller takes the
 * bearer token from user_token, has verify_access_token check it, and either returns a Caller or
 * answers 401 itself, after which the route must not write another answer.
 */
#include "http.h"
#include "web.h"

#include <fmt/core.h>

#include "crypto.h"

namespace orvanta::devbackend {

void reply_json(web::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), kJsonType);
}

void pg_error(web::Response& res, int status, const std::string& code, const std::string& message,
              const Json& details) {
  reply_json(res, status,
             Json{{"code", code}, {"details", details}, {"hint", nullptr}, {"message", message}});
}

std::optional<Json> json_object(const web::Request& req) {
  // Parsing with exceptions off turns bad JSON into a discarded value, which is refused like an
  // array or a bare number.
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::string> user_token(const Context& ctx, const web::Request& req) {
  if (!req.has_header("Authorization")) return std::nullopt;
  std::string value = req.get_header_value("Authorization");
  if (!value.starts_with("Bearer ")) return std::nullopt;  // the guard refuses any other form
  std::string token = value.substr(7);
  // The key alone identifies no user, so it counts as having no token.
  if (constant_time_equal(token, ctx.options.anon_key)) return std::nullopt;
  return token;
}

std::optional<Caller> database_caller(Context& ctx, const web::Request& req, web::Response& res) {
  auto token = user_token(ctx, req);
  // A Caller without an owner is a success; nullopt from this function means the answer is already
  // written.
  if (!token) return Caller{};
  auto claims = verify_access_token(*ctx.db, ctx.jwt_secret, ctx.now(), *token);
  if (claims) return Caller{.owner = *claims};
  // The hosted API's answers to a bad token; an ended session is this program's own stricter refusal.
  const char* message = "JWSError JWSInvalidSignature";
  const char* code = "PGRST301";
  switch (claims.error()) {
    case TokenProblem::Malformed:
      message = "JWT cannot be decoded";
      break;
    case TokenProblem::BadSignature:
      break;
    case TokenProblem::Expired:
      code = "PGRST303";
      message = "JWT expired";
      break;
    case TokenProblem::SessionEnded:
      code = "PGRST303";
      message = "JWT session has ended";
      break;
  }
  res.set_header("WWW-Authenticate",
                 fmt::format(R"(Bearer error="invalid_token", error_description="{}")", message));
  pg_error(res, 401, code, message);
  return std::nullopt;
}

}  // namespace orvanta::devbackend
