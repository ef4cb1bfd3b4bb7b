// Command hand-out, completion and cancellation; support tickets, usage events and the manifest.
#include <regex>

#include "helpers.h"
#include "timefmt.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// Keeps the order of the rows, so comparing two lists also checks the order of hand-out.
std::vector<std::string> ids_of(const Json& rows) {
  std::vector<std::string> ids;
  for (const Json& r : rows) ids.push_back(r.at("id"));
  return ids;
}

TEST_F(BackendTest, CommandIsHandedOutUntilCompleted) {
  auto [device_id, token] = pair();
  Json payload{{"duration_secs", 60}, {"lid_closed", true}};
  Json first = queue(device_id, "keep_awake_start", payload);
  Json second = queue(device_id, "volume_up");

  Json rows = fetch(token);
  ASSERT_EQ(rows.size(), 2u) << rows;
  // Compared as a whole, so a field too many fails as well. queue() gives 300 s by default and the
  // clock stands at 09:00:00, hence 09:05:00.
  EXPECT_EQ(rows[0], (Json{{"id", first.at("id")},
                           {"action", "keep_awake_start"},
                           {"payload", payload},
                           {"nonce", first.at("nonce")},
                           {"expires_at", "2026-12-15T09:05:00.000+00:00"}}));
  EXPECT_EQ(rows[1].at("action"), "volume_up");
  EXPECT_EQ(ids_of(fetch(token)), ids_of(rows));  // not completed yet: handed out again

  EXPECT_EQ(complete(token, first.at("id"), "succeeded").status, 204);
  EXPECT_EQ(ids_of(fetch(token)), std::vector<std::string>{second.at("id")});
  EXPECT_EQ(complete(token, second.at("id"), "failed", "osascript exited exit status: 1").status, 204);
  EXPECT_EQ(fetch(token), Json::array());

  EXPECT_EQ(command(first.at("id")).at("status"), "succeeded");
  EXPECT_TRUE(command(first.at("id")).at("error").is_null());
  EXPECT_EQ(command(second.at("id")).at("status"), "failed");
  EXPECT_EQ(command(second.at("id")).at("error"), "osascript exited exit status: 1");
  // A final state stays final, whatever is reported later.
  EXPECT_EQ(complete(token, second.at("id"), "succeeded").status, 204);
  EXPECT_EQ(command(second.at("id")).at("status"), "failed");
  EXPECT_NE(first.at("nonce"), second.at("nonce"));
}

TEST_F(BackendTest, ExpiredCommandIsHandedOutUnchanged) {
  auto [device_id, token] = pair();
  // Expires 60 s before it is queued. The backend hands it out all the same and leaves the refusal
  // to the device, which reports it as the outcome below.
  Json queued = queue(device_id, "lock", {{"delay_secs", 5}}, -60);
  advance(10s);
  Json rows = fetch(token);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("id"), queued.at("id"));
  EXPECT_EQ(rows[0].at("payload"), (Json{{"delay_secs", 5}}));
  // The expiry counts from the queueing, not from the fetch: the 10 s that have passed leave it at
  // 08:59:00.
  EXPECT_EQ(parse_rfc3339(rows[0].at("expires_at").get<std::string>()), kStartMs - 60'000);
  EXPECT_EQ(complete(token, queued.at("id"), "failed", "expired").status, 204);
  EXPECT_EQ(command(queued.at("id")).at("error"), "expired");
  EXPECT_EQ(fetch(token), Json::array());
}

TEST_F(BackendTest, CancelOnlyWhileTheCommandIsOpen) {
  auto [device_id, token] = pair();
  struct Case {
    std::string before;  // what happens to the command before the cancel
    std::string cancel_answer;
    std::string final_status;
  };
  // The first three leave the command open, so the cancel takes effect. The other three are final,
  // so the answer is false and the status stays.
  const std::vector<Case> cases = {
      {"nothing", "true", "cancelled"}, {"fetched", "true", "cancelled"},
      {"held", "true", "cancelled"},    {"succeeded", "false", "succeeded"},
      {"failed", "false", "failed"},    {"cancelled", "false", "cancelled"},
  };
  // One device serves all the cases, so each must leave no open command behind, or the fetch in
  // the next one would not come back empty.
  for (const auto& c : cases) {
    std::string id = queue(device_id, "lock", {{"delay_secs", 60}}).at("id");
    if (c.before != "nothing") fetch(token);
    // A failure reported as nonce_replay is read as held, which is still open; the plain failure
    // on the next line is final.
    if (c.before == "held") complete(token, id, "failed", "nonce_replay");
    if (c.before == "succeeded" || c.before == "failed") complete(token, id, c.before);
    if (c.before == "cancelled") cancel(token, id);
    // In the cancelled case this is the second cancel: the first one took effect, so this one
    // answers false.
    Reply r = cancel(token, id);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, c.cancel_answer) << c.before;
    EXPECT_EQ(command(id).at("status"), c.final_status) << c.before;
    EXPECT_EQ(fetch(token), Json::array()) << c.before;
    complete(token, id, "succeeded");  // a late outcome changes nothing final
    EXPECT_EQ(command(id).at("status"), c.final_status) << c.before;
  }
}

TEST_F(BackendTest, ReplayRefusalMarksTheCommandHeldUntilItsOutcome) {
  auto [device_id, token] = pair();
  std::string id = queue(device_id, "lock_sleep", {{"delay_secs", 60}}).at("id");
  ASSERT_EQ(fetch(token).size(), 1u);
  ASSERT_EQ(fetch(token).size(), 1u);  // delivered again before the agent answered
  // A refused repeat says nothing about how the first delivery will end. The command therefore
  // becomes held and not failed, keeps no error, and is not handed out again.
  EXPECT_EQ(complete(token, id, "failed", "nonce_replay").status, 204);
  EXPECT_EQ(command(id).at("status"), "held");
  EXPECT_TRUE(command(id).at("error").is_null());
  EXPECT_EQ(fetch(token), Json::array());
  EXPECT_EQ(complete(token, id, "succeeded").status, 204);  // the delayed action fired
  EXPECT_EQ(command(id).at("status"), "succeeded");
}

TEST_F(BackendTest, DeviceReachesOnlyItsOwnCommands) {
  auto [first_id, first_token] = pair("First");
  auto [second_id, second_token] = pair("Second");
  std::string id = queue(first_id, "mute_toggle").at("id");
  // To another device the command looks like none at all: nothing to fetch, false on a cancel,
  // unknown_command on an outcome.
  EXPECT_EQ(fetch(second_token), Json::array());
  EXPECT_EQ(cancel(second_token, id).body, "false");
  Reply r = complete(second_token, id, "succeeded");
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("unknown_command"), std::string::npos) << r.body;
  // Read before the first device fetches, so queued shows that the other device's calls changed
  // nothing.
  EXPECT_EQ(command(id).at("status"), "queued");
  EXPECT_EQ(ids_of(fetch(first_token)), std::vector<std::string>{id});
}

TEST_F(BackendTest, CompleteCommandChecksItsArguments) {
  auto [device_id, token] = pair();
  std::string id = queue(device_id, "volume_up").at("id");
  struct Case {
    Json body;
    int status;
  };
  // In turn: a status that isn't accepted, an error that is neither text nor null, an argument
  // left out, and an id of the wrong form. The third gives 404, as in PostgREST, which finds a
  // function by its argument names; that is why complete() sends p_error even when it is null.
  const std::vector<Case> cases = {
      {{{"p_device_token", token}, {"p_command_id", id}, {"p_status", "done"}, {"p_error", nullptr}}, 400},
      {{{"p_device_token", token}, {"p_command_id", id}, {"p_status", "failed"}, {"p_error", 3}}, 400},
      {{{"p_device_token", token}, {"p_command_id", id}, {"p_status", "failed"}}, 404},
      {{{"p_device_token", token}, {"p_command_id", "nope"}, {"p_status", "failed"}, {"p_error", "x"}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(rpc("complete_command", c.body).status, c.status) << c.body;
  EXPECT_EQ(command(id).at("status"), "queued");
}

TEST_F(BackendTest, ControlQueueAndCancelCheckTheirInput) {
  auto [device_id, token] = pair();
  struct Case {
    Json body;
    int status;
  };
  // The lifetime must be a whole number of seconds, but it may be negative, which queues a command
  // that has already expired. The last two rows are the ones stored.
  const std::vector<Case> cases = {
      {{{"device_id", "nobody"}, {"action", "lock"}}, 404},
      {{{"device_id", device_id}, {"action", "lock; drop"}}, 400},
      {{{"device_id", device_id}, {"action", ""}}, 400},
      {{{"device_id", device_id}, {"action", "lock"}, {"expires_in_secs", 1.5}}, 400},
      {{{"device_id", device_id}, {"action", "reboot"}, {"expires_in_secs", -60}}, 201},
      {{{"device_id", device_id}, {"action", "lock"}}, 201},
  };
  for (const auto& c : cases) EXPECT_EQ(post("/control/commands", c.body).status, c.status) << c.body;
  Json listed = get("/control/commands?device_id=" + device_id).json();
  // The two accepted commands and none of the four refused, in the order they were queued.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].at("action"), "reboot");
  // Listing for an unknown device gives an empty list, where queueing for one gives 404.
  EXPECT_EQ(get("/control/commands?device_id=other").json(), Json::array());

  std::string id = listed[1].at("id");
  // The first cancel takes effect and the second finds the command final. An unknown id is a 404
  // and not a false.
  EXPECT_EQ(post("/control/commands/" + id + "/cancel", Json::object()).json(), (Json{{"cancelled", true}}));
  EXPECT_EQ(post("/control/commands/" + id + "/cancel", Json::object()).json(), (Json{{"cancelled", false}}));
  EXPECT_EQ(post("/control/commands/unknown/cancel", Json::object()).status, 404);
  EXPECT_EQ(cancel(token, id).body, "false");
}

// A fresh body on each call, so a test can change a field without touching the next one. The
// markup in the message shows later that the text is kept as sent.
Json ticket_body() {
  return Json{{"app_version", "0.1.7"}, {"category", "bug"},
              {"diagnostics", nullptr}, {"message", "It <script>x</script> broke"},
              {"platform", "macos"},    {"subject", "Help"}};
}

TEST_F(BackendTest, SupportTicketNeedsAKnownDeviceToken) {
  auto [device_id, token] = pair();
  for (const std::string& header : {std::string(), std::string("unknown-token")}) {
    auto headers = keyed();
    // An empty entry stands for leaving the header out: the key alone doesn't let a ticket in.
    if (!header.empty()) headers.emplace("X-Device-Token", header);
    Reply r = send("POST", "/functions/v1/submit-support-ticket", ticket_body().dump(), headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(r.body.find("invalid_token"), std::string::npos) << r.body;
  }
  auto headers = keyed();
  headers.emplace("X-Device-Token", token);
  Json with_diagnostics = ticket_body();
  with_diagnostics["diagnostics"] = Json{{"schema", "orvanta-diagnostics/v1"}};
  Reply r = send("POST", "/functions/v1/submit-support-ticket", with_diagnostics.dump(), headers);
  ASSERT_EQ(r.status, 200) << r.body;
  Json tickets = get("/control/tickets").json();
  // One ticket, so the two refused above left nothing behind.
  ASSERT_EQ(tickets.size(), 1u);
  EXPECT_EQ(tickets[0].at("device_id"), device_id);
  EXPECT_EQ(tickets[0].at("message"), "It <script>x</script> broke");
  EXPECT_EQ(tickets[0].at("diagnostics"), with_diagnostics["diagnostics"]);

  // The token is a known one here, so the 400 is about the body: a subject of blanks, and
  // diagnostics given as text instead of an object.
  for (const char* broken : {"subject", "diagnostics"}) {
    Json body = ticket_body();
    body[broken] = broken == std::string("subject") ? Json("  ") : Json("text");
    EXPECT_EQ(send("POST", "/functions/v1/submit-support-ticket", body.dump(), headers).status, 400)
        << broken;
  }
}

TEST_F(BackendTest, CaptureSinkRecordsEvents) {
  Json event{{"api_key", "phc_local"},
             {"distinct_id", "7d1c8a30-0000-4000-8000-000000000000"},
             {"event", "command_executed"},
             {"properties", {{"action", "lock"}, {"success", true}}}};
  // Sent with no headers of its own: the sink asks for no key.
  Reply r = send("POST", "/capture/", event.dump(), {});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json(), (Json{{"status", 1}}));
  Json bad = event;
  // An event without its name is refused and not recorded, as the count of one below shows.
  bad.erase("event");
  EXPECT_EQ(send("POST", "/capture/", bad.dump(), {}).status, 400);
  Json captures = get("/control/captures").json();
  ASSERT_EQ(captures.size(), 1u);
  EXPECT_EQ(captures[0].at("event"), "command_executed");
  EXPECT_EQ(captures[0].at("properties"), event["properties"]);
  // The key sent with the event is left out of what the control API shows.
  EXPECT_FALSE(captures[0].contains("api_key"));
}

TEST_F(BackendTest, ManifestNamesTheAgentVersionUntilSet) {
  Reply r = send("GET", "/latest.json", "", {});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json().at("version"), DEVBACKEND_AGENT_VERSION);
  EXPECT_EQ(post("/control/manifest", {{"version", 9}}).status, 400);
  Json next{{"version", "0.1.8"}, {"notes", "Faster pairing."}};
  EXPECT_EQ(post("/control/manifest", next).status, 200);
  // What was set is served back whole, notes included.
  EXPECT_EQ(send("GET", "/latest.json", "", {}).json(), next);
}

}  // namespace
}  // namespace orvanta::devbackend::testing
