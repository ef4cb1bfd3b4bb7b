// Local accounts as supabase-js's auth client meets them: sign-up and sign-in with their refusals, rotating
// refresh tokens, sign-out, the access token's hour, and the line between owners' and devices' routes.
#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// This header picks the shape of a refusal: with it, code is a string and the text sits in
// message, which the checks below read by those names.
const httplib::Headers kVersioned = {{"apikey", kKey}, {"X-Supabase-Api-Version", "2024-01-01"}};

class Auth : public BackendTest {
 protected:
  Reply token(const std::string& grant, const Json& body, const httplib::Headers& headers = kVersioned) {
    return send("POST", "/auth/v1/token?grant_type=" + grant, body.dump(), headers);
  }
  Reply user(const std::string& access_token) {
    auto headers = as(access_token);
    headers.emplace("X-Supabase-Api-Version", "2024-01-01");
    return send("GET", "/auth/v1/user", "", headers);
  }
  // A read on the REST side, to see what a token opens there. It answers a bad token with 401
  // where /auth/v1/user answers 403.
  Reply devices(const std::string& access_token) {
    return send("GET", "/rest/v1/owner_devices?select=id", "", as(access_token));
  }
};

TEST_F(Auth, SignUpAndSignInAnswerAsTheHostedServiceDoes) {
  Reply r =
      send("POST", "/auth/v1/signup",
           Json{{"email", "Ada@Example.Test"}, {"password", kPassword}, {"data", {{"name", "Ada"}}}}.dump(),
           kVersioned);
  ASSERT_EQ(r.status, 200) << r.body;
  Json s = r.json();
  EXPECT_EQ(s.at("token_type"), "bearer");
  EXPECT_EQ(s.at("expires_in"), 3600);
  // The test's clock stands still, so the expiry is exact: 1797325200 + 3600 = 1797328800 seconds,
  // one hour after the start.
  EXPECT_EQ(s.at("expires_at"), kStartMs / 1000 + 3600);
  EXPECT_EQ(s.at("refresh_token").get<std::string>().size(), 64u);
  EXPECT_EQ(std::ranges::count(s.at("access_token").get<std::string>(), '.'), 2);
  const Json& u = s.at("user");
  EXPECT_EQ(u.at("email"), "ada@example.test");
  EXPECT_EQ(u.at("aud"), "authenticated");
  EXPECT_EQ(u.at("role"), "authenticated");
  EXPECT_EQ(u.at("user_metadata"), (Json{{"name", "Ada"}}));
  EXPECT_EQ(user(s.at("access_token")).json().at("id"), u.at("id"));

  struct Case {
    std::string route;  // "signup" or "password"
    Json body;
    int status;
    std::string code;
    std::string message;
  };
  // Some rows sit just past a limit: "short" has 5 characters where 6 are needed, 73 is one over
  // the 72 allowed, and 250 letters plus the 5 of @x.io make an address of 255. The last two rows
  // expect the same answer for a wrong password and an unknown address, so a refusal doesn't tell
  // which addresses have accounts.
  const std::vector<Case> cases = {
      {"signup",
       {{"email", "ADA@example.test"}, {"password", kPassword}},
       422,
       "user_already_exists",
       "User already registered"},
      {"signup",
       {{"email", "bob@example.test"}, {"password", "short"}},
       422,
       "weak_password",
       "Password should be at least 6 characters."},
      {"signup",
       {{"email", "bob@example.test"}, {"password", std::string(73, 'x')}},
       422,
       "validation_failed",
       "Password cannot be longer than 72 characters"},
      {"signup",
       {{"email", "bob at example.test"}, {"password", kPassword}},
       400,
       "validation_failed",
       "Unable to validate email address: invalid format"},
      {"signup",
       {{"email", std::string(250, 'b') + "@x.io"}, {"password", kPassword}},
       400,
       "validation_failed",
       "Unable to validate email address: invalid format"},
      {"password",
       {{"email", "ada@example.test"}, {"password", "wrong password"}},
       400,
       "invalid_credentials",
       "Invalid login credentials"},
      {"password",
       {{"email", "nobody@example.test"}, {"password", kPassword}},
       400,
       "invalid_credentials",
       "Invalid login credentials"},
  };
  for (const Case& c : cases) {
    Reply refused = c.route == "signup" ? send("POST", "/auth/v1/signup", c.body.dump(), kVersioned)
                                        : token("password", c.body);
    EXPECT_EQ(refused.status, c.status) << c.body << ": " << refused.body;
    EXPECT_EQ(refused.json().value("code", ""), c.code) << refused.body;
    EXPECT_EQ(refused.json().value("message", ""), c.message) << refused.body;
    EXPECT_EQ(refused.headers.find("X-Supabase-Api-Version")->second, "2024-01-01");
  }
  // Without the version header: the older shape, which auth-js reads too.
  Reply old = token("password", {{"email", "ada@example.test"}, {"password", "nope!!"}}, {{"apikey", kKey}});
  // Here code is the HTTP status as a number; the reason moves to error_code and the text to msg.
  EXPECT_EQ(
      old.json(),
      (Json{{"code", 400}, {"error_code", "invalid_credentials"}, {"msg", "Invalid login credentials"}}));
  Reply signed_in = token("password", {{"email", "ADA@EXAMPLE.TEST"}, {"password", kPassword}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.body;
  EXPECT_EQ(signed_in.json().at("user").at("id"), u.at("id"));
}

TEST_F(Auth, RefreshTokensRotateAndASecondUseEndsTheSession) {
  Owner ada = sign_up("ada@example.test");
  Reply first = token("refresh_token", {{"refresh_token", ada.refresh_token}});
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string next = first.json().at("refresh_token");
  EXPECT_NE(next, ada.refresh_token);
  EXPECT_EQ(devices(first.json().at("access_token")).status, 200);

  // The spent token again: whoever holds it is not the owner, so the session ends for everyone.
  Reply reused = token("refresh_token", {{"refresh_token", ada.refresh_token}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(reused.json(), (Json{{"code", "refresh_token_already_used"},
                                 {"message", "Invalid Refresh Token: Already Used"}}));
  // This token was not spent, but it belonged to the ended session and went with it, hence
  // not_found and not already_used.
  Reply after = token("refresh_token", {{"refresh_token", next}});
  EXPECT_EQ(after.json().value("code", ""), "refresh_token_not_found") << after.body;
  // The clock has not moved, so this access token is well within its hour; it is refused because
  // its session is gone.
  EXPECT_EQ(user(first.json().at("access_token")).json().value("code", ""), "session_not_found");
  Reply rest = devices(first.json().at("access_token"));
  EXPECT_EQ(rest.status, 401);
  EXPECT_EQ(rest.json().value("code", ""), "PGRST303");
  EXPECT_EQ(token("refresh_token", {{"refresh_token", "made up"}}).json().value("code", ""),
            "refresh_token_not_found");
}

TEST_F(Auth, SignOutEndsTheSessionsItNames) {
  Owner laptop = sign_up("ada@example.test");
  // A second sign-in to the same account opens a session of its own, which the local sign-out must
  // leave alone.
  Reply phone_session = token("password", {{"email", laptop.email}, {"password", kPassword}});
  const std::string phone = phone_session.json().at("access_token");
  EXPECT_EQ(send("POST", "/auth/v1/logout?scope=local", "", as(laptop.access_token)).status, 204);
  EXPECT_EQ(user(laptop.access_token).status, 403);
  EXPECT_EQ(devices(laptop.access_token).status, 401);
  // The refresh token ends with its session, or the signed-out laptop could get itself a new
  // access token.
  EXPECT_EQ(token("refresh_token", {{"refresh_token", laptop.refresh_token}}).status, 400);
  EXPECT_EQ(user(phone).status, 200) << "another session stays";
  // An unknown scope is refused and ends nothing: the same token still works for the sign-out on
  // the next line.
  EXPECT_EQ(send("POST", "/auth/v1/logout?scope=sideways", "", as(phone)).status, 400);
  EXPECT_EQ(send("POST", "/auth/v1/logout", "", as(phone)).status, 204);  // global, auth-js's default
  EXPECT_EQ(user(phone).status, 403);
  EXPECT_EQ(send("POST", "/auth/v1/logout", "", {{"apikey", kKey}}).status, 401);
}

TEST_F(Auth, AnAccessTokenLastsAnHour) {
  Owner ada = sign_up("ada@example.test");
  // One second is left after this. One more makes the clock equal to the expiry, and equal already
  // counts as expired.
  advance(3599s);
  EXPECT_EQ(devices(ada.access_token).status, 200);
  advance(1s);
  Reply expired = devices(ada.access_token);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(
      expired.json(),
      (Json{{"code", "PGRST303"}, {"details", nullptr}, {"hint", nullptr}, {"message", "JWT expired"}}));
  EXPECT_EQ(user(ada.access_token).json().value("code", ""), "bad_jwt");
  EXPECT_EQ(owner_rpc(ada, "claim_pairing_code", {{"p_code", "1"}}).status, 401);
  // The refresh token outlasts the access token, and the new access token is good at the moved
  // clock's time.
  Reply renewed = token("refresh_token", {{"refresh_token", ada.refresh_token}});
  ASSERT_EQ(renewed.status, 200);
  EXPECT_EQ(devices(renewed.json().at("access_token")).status, 200);
}

// An owner's token never works as a device's key, the key never as an owner's token, and no other token
// passes: not one signed otherwise, nor one whose claims were changed, nor one without a signature.
TEST_F(Auth, TokensOpenOnlyTheOwnersRoutes) {
  Owner ada = sign_up("ada@example.test");
  const std::string device_call = R"({"p_device_token":"x"})";
  for (const char* function : {"fetch_commands", "device_self", "device_heartbeat", "start_pairing"}) {
    // Each call carries its function's arguments, so that the refusal is about who calls;
    // complete_command, for one, answers 404 when an argument is left out.
    Reply r = send(
        "POST", std::string("/rest/v1/rpc/") + function,
        function == std::string("device_heartbeat")
            ? R"({"p_device_token":"x","p_remote_enabled":true,"p_keep_awake_until":null,"p_app_version":"1","p_keep_awake_lid_closed":false})"
        : function == std::string("start_pairing")
            ? R"({"p_device_name":"x","p_platform":"macos","p_claim_token_hash":"x"})"
            : device_call,
        as(ada.access_token));
    EXPECT_EQ(r.status, 403) << function << ": " << r.body;
    EXPECT_EQ(r.json().value("message", ""), std::string("permission denied for function ") + function);
  }
  for (const std::string& path :
       {std::string("/functions/v1/submit-support-ticket"), std::string("/control/devices")})
    EXPECT_EQ(send(path.starts_with("/control") ? "GET" : "POST", path, "{}", as(ada.access_token)).status,
              401)
        << path;
  // rpc() sends the key as the bearer too, so this call comes with no owner: 401, where a
  // signed-in owner gets 403 for a device's function.
  Reply anon = rpc("claim_pairing_code", {{"p_code", "123456"}});
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.json().value("message", ""), "permission denied for function claim_pairing_code");

  const std::string t = ada.access_token;
  // The payload lies between the first and the last dot. For h.p.s the dots are at 1 and 3, so
  // substr(2, 1) gives p.
  const size_t dot1 = t.find('.'), dot2 = t.rfind('.');
  std::string payload = *base64url_decode(t.substr(dot1 + 1, dot2 - dot1 - 1));
  Json claims = Json::parse(payload);
  claims["sub"] = "00000000-0000-4000-8000-000000000000";
  // Keeps the original header and signature around a payload with another sub, so the signature no
  // longer matches.
  const std::string other_sub = t.substr(0, dot1 + 1) + base64url_encode(claims.dump()) + t.substr(dot2);
  // Names none as its algorithm and ends in a dot, which leaves the signature part empty.
  const std::string unsigned_token =
      base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + t.substr(dot1 + 1, dot2 - dot1 - 1) + ".";
  // The right claims in the right form, but signed with another key. The MAC covers the text
  // before the last dot.
  const std::string foreign =
      t.substr(0, dot2 + 1) + base64url_encode(hmac_sha256("another key", t.substr(0, dot2)));
  // These tokens fail verification and give PGRST301; an expired token or one of an ended session
  // gives PGRST303.
  for (const std::string& bad : {other_sub, unsigned_token, foreign, std::string("not-a-token"), t + "x"}) {
    Reply r = devices(bad);
    EXPECT_EQ(r.status, 401) << bad << ": " << r.body;
    EXPECT_EQ(r.json().value("code", ""), "PGRST301") << r.body;
    EXPECT_EQ(user(bad).status, 403) << bad;
  }
}

TEST_F(Auth, DatabaseHoldsNoPasswordOrRefreshToken) {
  Owner ada = sign_up("ada@example.test");
  std::string stored;
  {
    // The running backend uses this same database, so its mutex is held while the tables are read
    // and let go before the checks.
    std::lock_guard lock(backend->db().mutex);
    for (const char* table : {"users", "sessions", "refresh_tokens", "settings"}) {
      auto rows = query(backend->db(), std::string("SELECT * FROM ") + table);
      ASSERT_TRUE(rows.has_value()) << rows.error();
      // The line break after each value keeps a match from running across two of them.
      for (const Row& r : *rows)
        for (const Value& v : r) stored += text_or(v) + "\n";
    }
  }
  EXPECT_EQ(stored.find(kPassword), std::string::npos);
  // The 1000 is kTestPasswordIterations. Finding the hash also shows that the scan reached the
  // row, without which the absence check above would prove little.
  EXPECT_NE(stored.find("pbkdf2-sha256$1000$"), std::string::npos);
  EXPECT_EQ(stored.find(ada.refresh_token), std::string::npos);
  // The refresh token is stored as its SHA-256 in hex, enough to recognise it when it comes back.
  EXPECT_NE(stored.find(sha256_hex(ada.refresh_token)), std::string::npos);
}

}  // namespace
}  // namespace orvanta::devbackend::testing
