#pragma once
// What the route files share: the answers' shapes, reading a body, and who is calling.

#include <optional>
#include <string>

#include "auth.h"
#include "model.h"
#include "server.h"
#include "web.h"

namespace orvanta::devbackend {

inline constexpr const char* kJsonType = "application/json; charset=utf-8";

void reply_json(web::Response& res, int status, const Json& body);
// The error body of the hosted database API: {"code", "details", "hint", "message"}.
void pg_error(web::Response& res, int status, const std::string& code, const std::string& message,
              const Json& details = nullptr);
// The request's body when it is a JSON object.
std::optional<Json> json_object(const web::Request& req);

template <class F>
web::Handler bound(Context& ctx, F f) {
  return [&ctx, f](const web::Request& req, web::Response& res) { f(ctx, req, res); };
}

// Who calls the database API: the agent (or anyone) with the key alone, or a signed-in owner, told apart by
// the Authorization header: absent or "Bearer KEY", or "Bearer ACCESS_TOKEN".
struct Caller {
  std::optional<Claims> owner;
};

// The caller, or nullopt after answering a token that is not a live session's as the database API does (401).
std::optional<Caller> database_caller(Context& ctx, const web::Request& req, web::Response& res);
// The bearer token when it is not the key; nullopt for none or the key.
std::optional<std::string> user_token(const Context& ctx, const web::Request& req);

}  // namespace orvanta::devbackend
