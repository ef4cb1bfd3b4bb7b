#pragma once
// Local accounts for the dashboard, as the hosted auth service keeps them: users with an e-mail address and a
// password (kept only as a slow salted hash), sessions, and what a signed-in user carries — an access token
// (a JWT, HS256, signed with a key this program keeps in its database, valid for an hour) and a refresh token
// that works once and is replaced at each use (only its digest is kept). Every operation takes the database
// lock for its own statements only; password hashing runs outside it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db.h"
#include "model.h"

namespace orvanta::devbackend {

inline constexpr int64_t kAccessTokenTtlSecs = 3600;
// PBKDF2-HMAC-SHA-256 rounds for new password hashes (OWASP's figure for 2023); tests pass fewer.
inline constexpr int kDefaultPasswordIterations = 600'000;

// A refusal as the hosted auth service words it: HTTP status, error code and message.
struct AuthError {
  int status = 400;
  std::string code;
  std::string message;
};

struct User {
  std::string id;
  std::string email;
  Json user_metadata = Json::object();
  int64_t created_at = 0;
  std::optional<int64_t> last_sign_in_at;
};

struct Session {
  std::string access_token;
  int64_t expires_at = 0;  // Unix seconds
  std::string refresh_token;
  User user;
};

// What an access token says, once checked.
struct Claims {
  std::string user_id;
  std::string session_id;
};

enum class TokenProblem { Malformed, BadSignature, Expired, SessionEnded };

// How tokens are made: the signing key and the issuer ("http://127.0.0.1:PORT/auth/v1").
struct Signer {
  std::string secret;
  std::string issuer;
};

enum class SignOutScope { Global, Local, Others };

// The signing key, made the first time and kept in the database, so that sessions outlive a restart.
std::expected<std::string, std::string> jwt_secret(Db& db);

std::expected<Session, AuthError> sign_up(Db& db, const Signer& signer, int64_t now, int iterations,
                                          const std::string& email, const std::string& password,
                                          const Json& metadata);
std::expected<Session, AuthError> sign_in(Db& db, const Signer& signer, int64_t now, const std::string& email,
                                          const std::string& password);
// Rotates the refresh token. A token used a second time ends its whole session: one of the two users of it is
// not the owner.
std::expected<Session, AuthError> refresh_session(Db& db, const Signer& signer, int64_t now,
                                                  const std::string& refresh_token);
std::expected<void, std::string> sign_out(Db& db, const Claims& claims, SignOutScope scope);
std::expected<std::optional<User>, std::string> find_user(Db& db, const std::string& user_id);
// Creates the account, or sets its password when it exists (a development backend's known account).
std::expected<void, std::string> ensure_account(Db& db, int64_t now, int iterations, const std::string& email,
                                                const std::string& password);

std::expected<Claims, TokenProblem> verify_access_token(Db& db, const std::string& secret, int64_t now,
                                                        const std::string& token);

// The shapes the hosted auth service answers with.
Json user_json(const User& user);
Json session_json(const Session& session);

}  // namespace orvanta::devbackend
