// Access checks and pairing, driven over HTTP against an in-process backend.
#include <regex>

#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// Sends the same headers to a database function, the control API and the ticket function, and
// expects all three to agree on whether the key is accepted. They differ in one case: with a good
// apikey and a wrong bearer, the database function answers PGRST301 instead of "Invalid API key".
TEST_F(BackendTest, KeyIsCheckedOnBackendAndControlPaths) {
  struct Case {
    httplib::Headers headers;
    int status;
    std::string marker;
    std::string rpc_marker;  // the database API takes "Bearer TOKEN" and judges the token itself
  };
  const std::string bearer = std::string("Bearer ") + kKey;
  const std::vector<Case> cases = {
      {{}, 401, "No API key found in request", "No API key found in request"},
      {{{"apikey", "wrong"}}, 401, "Invalid API key", "Invalid API key"},
      {{{"apikey", std::string(kKey) + "x"}, {"Authorization", bearer}},
       401,
       "Invalid API key",
       "Invalid API key"},
      {{{"apikey", kKey}, {"Authorization", "Bearer wrong"}}, 401, "Invalid API key", "PGRST301"},
      {{{"apikey", kKey}, {"Authorization", kKey}}, 401, "Invalid API key", "Invalid API key"},
      {{{"apikey", kKey}}, 200, "", ""},
      {{{"apikey", kKey}, {"Authorization", bearer}}, 200, "", ""},
  };
  for (const auto& c : cases) {
    // An unknown device token still gets 200 from device_self, so the status here depends on the
    // headers alone.
    Reply self = send("POST", "/rest/v1/rpc/device_self", R"({"p_device_token":"nobody"})", c.headers);
    EXPECT_EQ(self.status, c.status) << self.body;
    // For the accepted cases the marker is empty, and an empty string is found in every body, so
    // this line checks refusals alone.
    EXPECT_NE(self.body.find(c.rpc_marker), std::string::npos) << self.body;
    Reply devices = send("GET", "/control/devices", "", c.headers);
    EXPECT_EQ(devices.status, c.status) << devices.body;
    // With a good key this route can still answer 401, because the request has no user session;
    // that body says invalid_token. A 401 therefore counts as a refused key just when
    // invalid_token is absent, and the two truth values are compared instead of the statuses.
    Reply ticket = send("POST", "/functions/v1/submit-support-ticket", "{}", c.headers);
    EXPECT_EQ(ticket.status == 401 && ticket.body.find("invalid_token") == std::string::npos, c.status == 401)
        << ticket.body;
  }
}

// With a control key of its own, the control API no longer opens to the key that the dashboard's page is
// given.
TEST(ControlKey, ClosesTheControlApiToTheAnonKey) {
  Options options{.anon_key = kKey, .control_key = "control key", .log = [](const std::string&) {}};
  // Port 0 lets the system pick a free port, which is read back from port() below.
  auto backend = RunningBackend::start(std::move(options), 0);
  ASSERT_TRUE(backend.has_value()) << backend.error();
  httplib::Client client("127.0.0.1", (*backend)->port());
  client.set_read_timeout(std::chrono::seconds(5));
  EXPECT_EQ(to_reply(client.Get("/control/devices", {{"apikey", kKey}})).status, 401);
  EXPECT_EQ(to_reply(client.Get("/control/devices", {{"apikey", "control key"}})).status, 200);
  Reply self = to_reply(client.Post("/rest/v1/rpc/device_self", {{"apikey", kKey}},
                                    R"({"p_device_token":"x"})", "application/json"));
  EXPECT_EQ(self.status, 200) << "the agent's routes still take the anon key";
}

// A refused request's body is never read, so its connection must not carry the next request: the client's
// next one, on a kept-alive connection, would be parsed from the refused body's bytes.
TEST_F(BackendTest, ARefusedRequestDoesNotSpoilItsConnection) {
  // One client serves the whole loop, so refused and accepted requests follow each other on the
  // connection it keeps alive. A new client for each request would open a new connection and prove
  // nothing.
  httplib::Client client("127.0.0.1", backend->port());
  client.set_keep_alive(true);
  client.set_read_timeout(std::chrono::seconds(5));
  const std::string body = R"({"p_device_token":"nobody"})";
  // The first refusal has no key, the second a foreign Host and no key either, so the check
  // accepts 401 as well as 403.
  for (const auto& refused : {httplib::Headers{}, httplib::Headers{{"Host", "attacker.example"}}}) {
    Reply no = to_reply(client.Post("/rest/v1/rpc/device_self", refused, body, "application/json"));
    EXPECT_TRUE(no.status == 401 || no.status == 403) << no.body;
    Reply yes = to_reply(client.Post("/rest/v1/rpc/device_self", keyed(), body, "application/json"));
    EXPECT_EQ(yes.status, 200) << yes.body;
  }
}

TEST_F(BackendTest, OnlyLoopbackHostNamesAreServed) {
  const std::string port = std::to_string(backend->port());
  for (const auto& [host, status] :
       std::vector<std::pair<std::string, int>>{{"127.0.0.1:" + port, 200},
                                                {"localhost:" + port, 200},
                                                {"attacker.example:" + port, 403},
                                                {"127.0.0.1:1", 403}}) {
    auto headers = keyed();
    headers.emplace("Host", host);
    EXPECT_EQ(send("GET", "/control/devices", "", headers).status, status) << host;
  }
}

// Follows one code through its whole life: the agent starts with the hash of its claim token,
// polls check_pairing, the code is claimed, and the next poll returns the device token. The polls
// before the claim and after the handover both give an empty array, so a caller can't tell these
// two states apart from the answer.
TEST_F(BackendTest, PairingIssuesSixDigitCodeAndHandsTheTokenOutOnce) {
  const std::string hash = hash_of("claim-token");
  Reply code =
      rpc("start_pairing",
          {{"p_claim_token_hash", hash}, {"p_device_name", "Ada's MacBook"}, {"p_platform", "macos"}});
  ASSERT_EQ(code.status, 200) << code.body;
  ASSERT_TRUE(code.json().is_string()) << code.body;
  const std::string text = code.json().get<std::string>();
  EXPECT_TRUE(std::regex_match(text, std::regex("[0-9]{6}"))) << text;

  Json check{{"p_claim_token_hash", hash}, {"p_code", text}};
  EXPECT_EQ(rpc("check_pairing", check).json(), Json::array());  // not claimed yet
  Reply claimed = post("/control/claim", {{"code", text}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string device_id = claimed.json().at("device_id");

  // This poll runs while the token is waiting to be collected, so its empty answer is due to the
  // wrong hash. The right poll that follows shows that the wrong one did not use the token up.
  Json wrong_hash{{"p_claim_token_hash", hash_of("someone else")}, {"p_code", text}};
  EXPECT_EQ(rpc("check_pairing", wrong_hash).json(), Json::array());
  Json rows = rpc("check_pairing", check).json();
  ASSERT_EQ(rows.size(), 1u) << rows;
  EXPECT_EQ(rows[0].at("device_id"), device_id);
  const std::string token = rows[0].at("device_token");
  EXPECT_TRUE(is_sha256_hex(token)) << "64 hex digits expected";
  EXPECT_EQ(rpc("check_pairing", check).json(), Json::array());  // handed out once

  Json self = rpc("device_self", {{"p_device_token", token}}).json();
  EXPECT_EQ(self, (Json{{"id", device_id}, {"name", "Ada's MacBook"}, {"display_name", nullptr}}));
  // A code that was already claimed gives 409, unlike an unknown code (404) or an expired one
  // (410).
  EXPECT_EQ(post("/control/claim", {{"code", text}}).status, 409);
}

// The lifetime excludes its last instant: at ttl - 1 ms the claim still works, at exactly ttl it
// gets 410. Each case starts a pairing of its own before the clock moves, so the ages don't add up
// from one case to the next.
TEST_F(BackendTest, CodeExpiresAfterItsLifetime) {
  struct Case {
    std::chrono::milliseconds age;
    int claim_status;
  };
  const auto ttl = std::chrono::milliseconds(kDefaultCodeTtlMs);
  for (const auto& c : std::vector<Case>{{ttl - 1ms, 200}, {ttl, 410}, {ttl + 3600s, 410}}) {
    const std::string hash = hash_of("claim");
    Reply code = rpc("start_pairing",
                     {{"p_claim_token_hash", hash}, {"p_device_name", "Mac"}, {"p_platform", "macos"}});
    advance(c.age);
    Reply claim = post("/control/claim", {{"code", code.json()}});
    EXPECT_EQ(claim.status, c.claim_status) << claim.body;
    // Polling follows the claim's result: one row with the token after a successful claim, none
    // after a refused one.
    Json rows = rpc("check_pairing", {{"p_claim_token_hash", hash}, {"p_code", code.json()}}).json();
    EXPECT_EQ(rows.size(), c.claim_status == 200 ? 1u : 0u) << rows;
    if (c.claim_status == 410) {
      EXPECT_EQ(claim.json().at("error"), "code_expired");
    }
  }
}

// No pairing was started in this test, so "000000" is well formed but unknown and gets 404. A
// number or a missing code is a malformed request and gets 400.
TEST_F(BackendTest, ClaimOfUnknownCodeIsRefused) {
  for (const Json& body : {Json{{"code", "000000"}}, Json{{"code", 123456}}, Json::object()}) {
    Reply r = post("/control/claim", body);
    // contains() has to come first: body is const, and indexing a const Json with an absent key is
    // not allowed.
    EXPECT_EQ(r.status, body.contains("code") && body["code"].is_string() ? 404 : 400) << r.body;
  }
}

TEST_F(BackendTest, StartPairingArgumentsAreCheckedLikeTheDatabaseWould) {
  const std::string hash = hash_of("x");
  struct Case {
    // Kept as raw text, because the last case is cut off in the middle and could not be built as a
    // Json value.
    std::string body;
    int status;
    std::string code;
  };
  // The cases go by the kind of mistake. A missing or extra argument means no function matches the
  // set of names (404, PGRST202); a value the function itself rejects gives P0001; a value of the
  // wrong type gives 22P02; a body that is not an object, or does not parse, gives PGRST102. The
  // hash of 64 capital F's has the right length and is still refused, so the digits must be lower
  // case.
  const std::vector<Case> cases = {
      {R"({"p_claim_token_hash":")" + hash + R"(","p_device_name":"Mac"})", 404, "PGRST202"},
      {R"({"p_claim_token_hash":")" + hash + R"(","p_device_name":"Mac","p_platform":"macos","p_x":1})", 404,
       "PGRST202"},
      {R"({"p_claim_token_hash":"ABC","p_device_name":"Mac","p_platform":"macos"})", 400, "P0001"},
      {R"({"p_claim_token_hash":")" + std::string(64, 'F') +
           R"(","p_device_name":"Mac","p_platform":"macos"})",
       400, "P0001"},
      {R"({"p_claim_token_hash":")" + hash + R"(","p_device_name":7,"p_platform":"macos"})", 400, "22P02"},
      {R"({"p_claim_token_hash":")" + hash + R"(","p_device_name":"","p_platform":"macos"})", 400, "P0001"},
      {R"([1,2])", 400, "PGRST102"},
      {R"({"p_claim_token_hash":)", 400, "PGRST102"},
  };
  for (const auto& c : cases) {
    Reply r = send("POST", "/rest/v1/rpc/start_pairing", c.body, keyed());
    EXPECT_EQ(r.status, c.status) << c.body << " -> " << r.body;
    EXPECT_EQ(r.json().value("code", ""), c.code) << r.body;
  }
  // An unknown function name gets the same code as a known name with the wrong arguments.
  EXPECT_EQ(rpc("no_such_function", Json::object()).json().value("code", ""), "PGRST202");
}

// Joins every value of the listed tables into one text and searches it. A new table that could
// hold a token has to be added to the list, or this test won't look at it.
TEST_F(BackendTest, DatabaseHoldsOnlyDigestsOfTokens) {
  auto [device_id, token] = pair();
  std::string stored;
  {
    // The queries below go straight to the database instead of over HTTP, so the test has to take
    // its lock itself.
    std::lock_guard lock(backend->db().mutex);
    for (const char* table : {"pairings", "devices", "commands", "tickets", "captures", "settings"}) {
      // Table names come from this fixed list; values never reach SQL text.
      auto rows = query(backend->db(), std::string("SELECT * FROM ") + table);
      ASSERT_TRUE(rows.has_value()) << rows.error();
      for (const Row& r : *rows)
        for (const Value& v : r) stored += text_or(v) + "\n";
    }
  }
  EXPECT_EQ(stored.find(token), std::string::npos);
  EXPECT_EQ(stored.find("Test Mac-claim"), std::string::npos);
  // Finding the digest and the device id proves that the dump holds the paired device's data;
  // without these two checks, an empty dump would pass the ones above.
  EXPECT_NE(stored.find(sha256_hex(token)), std::string::npos);
  EXPECT_NE(stored.find(device_id), std::string::npos);
}

TEST_F(BackendTest, UnknownDeviceTokenAnswersPerFunction) {
  struct Case {
    std::string function;
    Json body;
    int status;
    std::string body_text;  // exact body, or a marker that the body contains
  };
  // The answer to an unknown token differs by function: the heartbeat returns false, device_self
  // returns null, device_offline succeeds silently with 204, and the three command functions fail
  // with invalid_token.
  const std::vector<Case> cases = {
      {"device_heartbeat",
       {{"p_device_token", "nope"},
        {"p_remote_enabled", true},
        {"p_keep_awake_until", nullptr},
        {"p_app_version", "0.1.7"},
        {"p_keep_awake_lid_closed", false}},
       200,
       "false"},
      {"device_self", {{"p_device_token", "nope"}}, 200, "null"},
      {"device_offline", {{"p_device_token", "nope"}}, 204, ""},
      {"fetch_commands", {{"p_device_token", "nope"}}, 400, "invalid_token"},
      {"complete_command",
       {{"p_device_token", "nope"}, {"p_command_id", "x"}, {"p_status", "succeeded"}, {"p_error", nullptr}},
       400,
       "invalid_token"},
      {"cancel_command", {{"p_device_token", "nope"}, {"p_command_id", "x"}}, 400, "invalid_token"},
  };
  // With a real device paired, the unknown token fails because it doesn't match, not because there
  // are no devices.
  pair();
  for (const auto& c : cases) {
    Reply r = rpc(c.function, c.body);
    EXPECT_EQ(r.status, c.status) << c.function << ": " << r.body;
    if (c.status == 400)
      EXPECT_NE(r.body.find(c.body_text), std::string::npos) << c.function << ": " << r.body;
    else
      EXPECT_EQ(r.body, c.body_text) << c.function;
  }
}

TEST_F(BackendTest, HeartbeatRecordsPresenceUntilSilenceOrOffline) {
  auto [device_id, token] = pair();
  Json beat{{"p_device_token", token},
            {"p_remote_enabled", true},
            {"p_keep_awake_until", "2026-12-15T10:00:00.000Z"},
            {"p_app_version", "0.1.7"},
            {"p_keep_awake_lid_closed", true}};
  // Pairing alone does not make a device online; it takes a heartbeat.
  EXPECT_FALSE(device(device_id).at("online").get<bool>());
  Reply r = rpc("device_heartbeat", beat);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "true");
  Json d = device(device_id);
  EXPECT_TRUE(d.at("online").get<bool>());
  EXPECT_TRUE(d.at("remote_enabled").get<bool>());
  EXPECT_TRUE(d.at("keep_awake_lid_closed").get<bool>());
  // The time comes back just as it was sent, ending in Z, while last_seen_at below is the
  // backend's own time and ends in +00:00.
  EXPECT_EQ(d.at("keep_awake_until"), "2026-12-15T10:00:00.000Z");
  EXPECT_EQ(d.at("app_version"), "0.1.7");
  EXPECT_EQ(d.at("last_seen_at"), "2026-12-15T09:00:00.000+00:00");

  // One millisecond past the window the device counts as offline, though nothing was sent to say
  // so.
  advance(std::chrono::milliseconds(kOnlineWindowMs + 1));
  EXPECT_FALSE(device(device_id).at("online").get<bool>());
  beat["p_keep_awake_until"] = nullptr;
  ASSERT_EQ(rpc("device_heartbeat", beat).body, "true");
  EXPECT_TRUE(device(device_id).at("online").get<bool>());
  EXPECT_TRUE(device(device_id).at("keep_awake_until").is_null());
  // Going offline takes effect at once: the clock has not moved since the last heartbeat, so the
  // window is still open.
  EXPECT_EQ(rpc("device_offline", {{"p_device_token", token}}).status, 204);
  EXPECT_FALSE(device(device_id).at("online").get<bool>());

  // Text that is not a time is refused with 400 rather than stored or taken as null.
  beat["p_keep_awake_until"] = "tomorrow";
  EXPECT_EQ(rpc("device_heartbeat", beat).status, 400);
}

TEST_F(BackendTest, RenameSetsTheDisplayNameDeviceSelfReports) {
  auto [device_id, token] = pair("Kitchen Mac");
  struct Case {
    Json display_name;
    int status;
    Json reported;
  };
  // The cases share one device and their order matters. The first trims the outer spaces and keeps
  // the inner markup as plain text; the two refused ones must leave that name in place; null then
  // clears it. The name given at pairing stays "Kitchen Mac" throughout.
  const std::vector<Case> cases = {
      {"  Studio <b>Mac</b>  ", 200, "Studio <b>Mac</b>"},
      {"   ", 400, "Studio <b>Mac</b>"},
      {42, 400, "Studio <b>Mac</b>"},
      {nullptr, 200, nullptr},
  };
  for (const auto& c : cases) {
    Reply r = post("/control/devices/" + device_id + "/rename", {{"display_name", c.display_name}});
    EXPECT_EQ(r.status, c.status) << r.body;
    Json self = rpc("device_self", {{"p_device_token", token}}).json();
    EXPECT_EQ(self.at("display_name"), c.reported);
    EXPECT_EQ(self.at("name"), "Kitchen Mac");
  }
  EXPECT_EQ(post("/control/devices/unknown/rename", {{"display_name", "x"}}).status, 404);
}

}  // namespace
}  // namespace orvanta::devbackend::testing
