/*
 * Keeps e-mail and password accounts, their sessions and the tokens that stand for them in the
 * database. Sign-up and sign-in end in open_session, which stores a session and hands out a
 * short-lived signed access token with a refresh token. Refreshing swaps the refresh token for a
 * new one within the same session, and signing out deletes session rows. Checking an access token
 * needs both a good signature and a live session row, so a deleted session ends its access tokens
 * before they expire. Database work runs under db.mutex, while password hashing is done outside
 * it. Times come in as milliseconds, and tokens carry seconds.
 */
#include "auth.h"

#include <fmt/core.h>

#include <cctype>
#include <variant>

#include "crypto.h"
#include "text_limits.h"
#include "timefmt.h"

namespace orvanta::devbackend {
namespace {

constexpr const char* kAudience = "authenticated";
constexpr size_t kRefreshTokenBytes = 32;

// One answer for an unknown address and for a wrong password, so the reply does not tell which it
// was.
AuthError invalid_credentials() {
  return {400, "invalid_credentials", "Invalid login credentials"};
}

AuthError internal(const std::string& error) {
  return {500, "unexpected_failure", error};
}

// Enough to catch a typo; the address is never mailed.
bool email_ok(const std::string& email) {
  if (email.empty() || utf8_chars(email) > limits::kEmail) return false;
  size_t at = email.find('@');
  // Exactly one "@" with something on both sides: "a@b" passes, while "@b", "a@" and "a@b@c" do
  // not.
  if (at == 0 || at == std::string::npos || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string::npos)
    return false;
  // Read as unsigned so that the bytes of non-ASCII letters, 0x80 and up, are not taken for
  // negative values below the space.
  for (unsigned char c : email)
    if (c <= ' ' || c == 0x7f) return false;
  return true;
}

// No value means the password is acceptable. The minimum counts characters and the maximum counts
// bytes, so ten two-byte letters are 10 for the first test and 20 for the second.
std::optional<AuthError> password_problem(const std::string& password) {
  if (password.empty()) return AuthError{422, "validation_failed", "Signup requires a valid password"};
  if (utf8_chars(password) < limits::kPasswordMinChars)
    return AuthError{422, "weak_password",
                     fmt::format("Password should be at least {} characters.", limits::kPasswordMinChars)};
  if (password.size() > limits::kPasswordMaxBytes)
    return AuthError{422, "validation_failed",
                     fmt::format("Password cannot be longer than {} characters", limits::kPasswordMaxBytes)};
  return std::nullopt;
}

// Reads columns by position, so a query must select them in the order of kUserColumns. Metadata
// that does not parse, or is not an object, becomes an empty object instead of an error.
User user_of(const Row& r) {
  Json metadata = Json::parse(text_or(r[2], "{}"), nullptr, false);
  return User{.id = text_or(r[0]),
              .email = text_or(r[1]),
              .user_metadata = metadata.is_object() ? metadata : Json::object(),
              .created_at = int_or(r[3]),
              .last_sign_in_at = opt_int(r[4])};
}

// user_of depends on this order. A column added here also moves the password hash that
// user_and_hash reads at index 5, and must be added to the column list in refresh_session.
constexpr const char* kUserColumns = "id, email, user_metadata, created_at, last_sign_in_at";

// The signature covers the encoded text, dot included, so a check can work on the received
// characters without writing the JSON again.
std::string sign_jwt(const std::string& secret, const Json& payload) {
  std::string signing_input =
      base64url_encode(R"({"alg":"HS256","typ":"JWT"})") + "." + base64url_encode(payload.dump());
  return signing_input + "." + base64url_encode(hmac_sha256(secret, signing_input));
}

std::string access_token(const Signer& signer, int64_t now, const User& user, const std::string& session_id) {
  // Milliseconds to whole seconds, rounded down: 1700000000999 gives 1700000000.
  const int64_t iat = now / 1000;
  Json payload{{"iss", signer.issuer},
               {"sub", user.id},
               {"aud", kAudience},
               {"exp", iat + kAccessTokenTtlSecs},
               {"iat", iat},
               {"email", user.email},
               {"phone", ""},
               {"app_metadata", {{"provider", "email"}, {"providers", Json::array({"email"})}}},
               {"user_metadata", user.user_metadata},
               {"role", "authenticated"},
               {"aal", "aal1"},
               {"amr", Json::array({{{"method", "password"}, {"timestamp", iat}}})},
               {"session_id", session_id},
               {"is_anonymous", false}};
  return sign_jwt(signer.secret, payload);
}

// A fresh refresh token for the session; the caller holds the lock.
std::expected<std::string, std::string> new_refresh_token(Db& db, int64_t now,
                                                          const std::string& session_id) {
  // Only the digest is stored. The token itself exists just in the reply, and later lookups hash
  // what the client sends.
  std::string token = random_hex(kRefreshTokenBytes);
  TRY(query(db, "INSERT INTO refresh_tokens(digest, session_id, created_at) VALUES (?1, ?2, ?3)",
            {sha256_hex(token), session_id, now}));
  return token;
}

// Takes db.mutex itself, so sign_up lets go of its own lock before calling. The session row, the
// sign-in time and the refresh token are written in one transaction.
std::expected<Session, std::string> open_session(Db& db, const Signer& signer, int64_t now,
                                                 const User& user) {
  std::lock_guard lock(db.mutex);
  return in_transaction<Session>(db, [&]() -> std::expected<Session, std::string> {
    std::string session_id = uuid_v4();
    TRY(query(db, "INSERT INTO sessions(id, user_id, created_at) VALUES (?1, ?2, ?3)",
              {session_id, user.id, now}));
    TRY(query(db, "UPDATE users SET last_sign_in_at = ?1 WHERE id = ?2", {now, user.id}));
    // The caller's user was read or built before this sign-in, so a copy carries the new time into
    // the token and the reply.
    User signed_in = user;
    signed_in.last_sign_in_at = now;
    return Session{.access_token = access_token(signer, now, signed_in, session_id),
                   .expires_at = now / 1000 + kAccessTokenTtlSecs,
                   .refresh_token = TRY(new_refresh_token(db, now, session_id)),
                   .user = signed_in};
  });
}

// Three outcomes: an error for a database failure, an empty optional for no such account, or the
// user with the password hash. The address is lower-cased because accounts are stored that way.
std::expected<std::optional<std::pair<User, std::string>>, std::string> user_and_hash(
    Db& db, const std::string& email) {
  std::lock_guard lock(db.mutex);
  auto rows = TRY(query(db, fmt::format("SELECT {}, password_hash FROM users WHERE email = ?1", kUserColumns),
                        {ascii_lower(email)}));
  if (rows.empty()) return std::nullopt;
  return std::pair{user_of(rows[0]), text_or(rows[0][5])};
}

// Used when no account matches, so that a sign-in takes as long whether or not the address is known.
const std::string& unknown_user_hash() {
  static const std::string hash = hash_password("no account has this password", kDefaultPasswordIterations);
  return hash;
}

// Bad base64url, bad JSON and JSON that is not an object all give no value. The caller relies on
// getting an object, since value() throws on anything else.
std::optional<Json> decode_segment(std::string_view segment) {
  auto bytes = base64url_decode(segment);
  if (!bytes) return std::nullopt;
  Json value = Json::parse(*bytes, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::string, std::string> jwt_secret(Db& db) {
  std::lock_guard lock(db.mutex);
  // A key already stored is kept and the new random one dropped, so tokens signed before a restart
  // with the same database file still verify. The select then reads whichever key is in force.
  TRY(query(db, "INSERT OR IGNORE INTO settings(key, value) VALUES ('jwt_secret', ?1)", {random_hex(32)}));
  auto rows = TRY(query(db, "SELECT value FROM settings WHERE key = 'jwt_secret'"));
  if (rows.empty()) return std::unexpected("db: no signing key");
  return text_or(rows[0][0]);
}

// Cheap checks come first, then the slow hash, and only then the lock.
std::expected<Session, AuthError> sign_up(Db& db, const Signer& signer, int64_t now, int iterations,
                                          const std::string& email, const std::string& password,
                                          const Json& metadata) {
  if (!email_ok(email))
    return std::unexpected(
        AuthError{400, "validation_failed", "Unable to validate email address: invalid format"});
  if (auto problem = password_problem(password)) return std::unexpected(*problem);
  // The limit applies to the metadata's serialized bytes, the same text that is stored. JSON null
  // is refused too: no metadata must be sent as an empty object.
  if (!metadata.is_object() || metadata.dump().size() > limits::kUserMetadataBytes)
    return std::unexpected(
        AuthError{422, "validation_failed", "The user's data must be a small JSON object"});
  const std::string hash = hash_password(password, iterations);  // slow: outside the lock
  User user{.id = uuid_v4(), .email = ascii_lower(email), .user_metadata = metadata, .created_at = now};
  {
    // The lookup and the insert share one lock, so two sign-ups for one address cannot both find
    // it free.
    std::lock_guard lock(db.mutex);
    auto taken = query(db, "SELECT 1 FROM users WHERE email = ?1", {user.email});
    if (!taken) return std::unexpected(internal(taken.error()));
    if (!taken->empty())
      return std::unexpected(AuthError{422, "user_already_exists", "User already registered"});
    auto added = query(
        db,
        "INSERT INTO users(id, email, password_hash, user_metadata, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {user.id, user.email, hash, metadata.dump(), now});
    if (!added) return std::unexpected(internal(added.error()));
  }
  auto session = open_session(db, signer, now, user);
  if (!session) return std::unexpected(internal(session.error()));
  return *session;
}

std::expected<Session, AuthError> sign_in(Db& db, const Signer& signer, int64_t now, const std::string& email,
                                          const std::string& password) {
  auto found = user_and_hash(db, email);
  if (!found) return std::unexpected(internal(found.error()));
  bool known = found->has_value();
  // Runs before the result of the lookup is acted on. Returning early for an unknown address would
  // skip the slow hash and show in the timing.
  bool match = verify_password(password, known ? (*found)->second : unknown_user_hash());
  if (!known || !match) return std::unexpected(invalid_credentials());
  auto session = open_session(db, signer, now, (*found)->first);
  if (!session) return std::unexpected(internal(session.error()));
  return *session;
}

// Each refresh token works once. The refusal travels as a value of the variant, not as an error,
// so in_transaction sees a success even when a reused token has just had its session deleted. The
// error side is left to database failures.
std::expected<Session, AuthError> refresh_session(Db& db, const Signer& signer, int64_t now,
                                                  const std::string& refresh_token) {
  const AuthError not_found{400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found"};
  if (refresh_token.empty()) return std::unexpected(not_found);
  std::lock_guard lock(db.mutex);
  auto rotated = in_transaction<std::variant<Session, AuthError>>(
      db, [&]() -> std::expected<std::variant<Session, AuthError>, std::string> {
        auto rows = TRY(
            query(db,
                  fmt::format("SELECT t.session_id, t.revoked, {} FROM refresh_tokens t JOIN sessions s "
                              "ON s.id = t.session_id JOIN users u ON u.id = s.user_id WHERE t.digest = ?1",
                              "u.id, u.email, u.user_metadata, u.created_at, u.last_sign_in_at"),
                  {sha256_hex(refresh_token)}));
        if (rows.empty()) return not_found;
        const std::string session_id = text_or(rows[0][0]);
        // A used token coming back ends the whole session. If A was exchanged for B and A is sent
        // again, the session row goes, and B then finds no session to join and is refused as not
        // found.
        if (int_or(rows[0][1]) != 0) {
          TRY(query(db, "DELETE FROM sessions WHERE id = ?1", {session_id}));
          return AuthError{400, "refresh_token_already_used", "Invalid Refresh Token: Already Used"};
        }
        // Marked, not deleted: the row must remain for a second use to be recognised.
        TRY(query(db, "UPDATE refresh_tokens SET revoked = 1 WHERE digest = ?1",
                  {sha256_hex(refresh_token)}));
        // Skips session_id and revoked, so that u.id lands at index 0, where user_of expects it.
        Row user_row(rows[0].begin() + 2, rows[0].end());
        User user = user_of(user_row);
        // The session id is carried over and last_sign_in_at is left alone, as a refresh is not a
        // new sign-in.
        return Session{.access_token = access_token(signer, now, user, session_id),
                       .expires_at = now / 1000 + kAccessTokenTtlSecs,
                       .refresh_token = TRY(new_refresh_token(db, now, session_id)),
                       .user = user};
      });
  if (!rotated) return std::unexpected(internal(rotated.error()));
  if (auto* refused = std::get_if<AuthError>(&*rotated)) return std::unexpected(*refused);
  return std::get<Session>(*rotated);
}

// Deleting the row is enough to stop access tokens, because verify_access_token looks the session
// up each time. A session already gone deletes nothing and still counts as success.
std::expected<void, std::string> sign_out(Db& db, const Claims& claims, SignOutScope scope) {
  std::lock_guard lock(db.mutex);
  switch (scope) {
    case SignOutScope::Local:
      TRY(query(db, "DELETE FROM sessions WHERE id = ?1", {claims.session_id}));
      break;
    case SignOutScope::Others:
      TRY(query(db, "DELETE FROM sessions WHERE user_id = ?1 AND id <> ?2",
                {claims.user_id, claims.session_id}));
      break;
    case SignOutScope::Global:
      TRY(query(db, "DELETE FROM sessions WHERE user_id = ?1", {claims.user_id}));
      break;
  }
  return {};
}

std::expected<std::optional<User>, std::string> find_user(Db& db, const std::string& user_id) {
  std::lock_guard lock(db.mutex);
  auto rows = TRY(query(db, fmt::format("SELECT {} FROM users WHERE id = ?1", kUserColumns), {user_id}));
  if (rows.empty()) return std::nullopt;
  return user_of(rows[0]);
}

// For an existing address only the password hash changes: the id, creation time and metadata stay,
// and the fresh uuid goes unused.
std::expected<void, std::string> ensure_account(Db& db, int64_t now, int iterations, const std::string& email,
                                                const std::string& password) {
  if (!email_ok(email)) return std::unexpected("the account's e-mail address is not valid");
  if (auto problem = password_problem(password)) return std::unexpected(problem->message);
  const std::string hash = hash_password(password, iterations);
  std::lock_guard lock(db.mutex);
  TRY(query(db,
            "INSERT INTO users(id, email, password_hash, created_at) VALUES (?1, ?2, ?3, ?4) "
            "ON CONFLICT(email) DO UPDATE SET password_hash = excluded.password_hash",
            {uuid_v4(), ascii_lower(email), hash, now}));
  return {};
}

// The order matters: the claims are not read until the signature matches, and the database is
// asked last, for tokens that are well formed and not expired.
std::expected<Claims, TokenProblem> verify_access_token(Db& db, const std::string& secret, int64_t now,
                                                        const std::string& token) {
  size_t first = token.find('.');
  size_t second = first == std::string::npos ? first : token.find('.', first + 1);
  // There must be exactly two dots, so both "a.b" and "a.b.c.d" are malformed.
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    return std::unexpected(TokenProblem::Malformed);
  auto header = decode_segment(std::string_view(token).substr(0, first));
  auto payload = decode_segment(std::string_view(token).substr(first + 1, second - first - 1));
  if (!header || !payload) return std::unexpected(TokenProblem::Malformed);
  // Only the one algorithm this program signs with: never "none", never a key confusion.
  if (header->value("alg", "") != "HS256") return std::unexpected(TokenProblem::BadSignature);
  const std::string expected = base64url_encode(hmac_sha256(secret, token.substr(0, second)));
  // The time of the comparison does not tell how much of a guessed signature was right.
  if (!constant_time_equal(expected, std::string_view(token).substr(second + 1)))
    return std::unexpected(TokenProblem::BadSignature);
  const Json& p = *payload;
  // contains comes before each lookup because [] on a const object must not be given a missing
  // key.
  bool shaped = p.contains("exp") && p["exp"].is_number_integer() && p.value("aud", "") == kAudience &&
                p.value("role", "") == "authenticated" && p.contains("sub") && p["sub"].is_string() &&
                p.contains("session_id") && p["session_id"].is_string();
  if (!shaped) return std::unexpected(TokenProblem::Malformed);
  // The token is already dead in the second named by exp: with exp 1000, a now of 999999 passes
  // and 1000000 does not.
  if (now / 1000 >= p["exp"].get<int64_t>()) return std::unexpected(TokenProblem::Expired);
  Claims claims{.user_id = p["sub"].get<std::string>(), .session_id = p["session_id"].get<std::string>()};
  std::lock_guard lock(db.mutex);
  auto open =
      query(db, "SELECT 1 FROM sessions WHERE id = ?1 AND user_id = ?2", {claims.session_id, claims.user_id});
  // A failed query is treated like a missing session, so the token is refused when the database
  // cannot confirm it.
  if (!open || open->empty()) return std::unexpected(TokenProblem::SessionEnded);
  return claims;
}

Json user_json(const User& user) {
  // The confirmation and update times in the reply are the creation time too.
  const std::string created = rfc3339(user.created_at);
  Json last = user.last_sign_in_at ? Json(rfc3339(*user.last_sign_in_at)) : Json(nullptr);
  return Json{{"id", user.id},
              {"aud", kAudience},
              {"role", "authenticated"},
              {"email", user.email},
              {"email_confirmed_at", created},
              {"phone", ""},
              {"confirmed_at", created},
              {"last_sign_in_at", last},
              {"app_metadata", {{"provider", "email"}, {"providers", Json::array({"email"})}}},
              {"user_metadata", user.user_metadata},
              {"identities", Json::array()},
              {"created_at", created},
              {"updated_at", created},
              {"is_anonymous", false}};
}

Json session_json(const Session& s) {
  // expires_in is the full lifetime, which fits a session just issued, while expires_at is the
  // fixed second at which the token ends.
  return Json{{"access_token", s.access_token},    {"token_type", "bearer"},
              {"expires_in", kAccessTokenTtlSecs}, {"expires_at", s.expires_at},
              {"refresh_token", s.refresh_token},  {"user", user_json(s.user)}};
}

}  // namespace orvanta::devbackend
