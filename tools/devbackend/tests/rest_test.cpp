// The tables under /rest/v1/ as the dashboard reads them: each owner's rows only, the query forms it uses,
// PostgREST's refusals for the rest, and a device's removal.
#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// These tests read and write the REST tables of a running backend as two owners, each with one
// paired device, so that every check on one owner's rows can be set against the other's. SetUp
// signs both owners up and pairs their devices; the tests then queue commands through the owner's
// RPC, act as the device with its token, and look at the result through table queries. The
// backend's clock moves only when a test advances it, which lets exact timestamps be expected.
class Rest : public BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    ada = sign_up("ada@example.test");
    bob = sign_up("bob@example.test");
    std::tie(mac, mac_token) = pair_as(ada, "Ada's Mac");
    std::tie(other, other_token) = pair_as(bob, "Bob's Mac");
  }

  // Returns the new command's id, or "" if the reply has none. The status check is an EXPECT
  // because gtest's ASSERT macros return without a value and so cannot be used in a function that
  // returns a string.
  std::string queue_as(const Owner& o, const std::string& device, const std::string& action) {
    Reply r = owner_rpc(o, "queue_command", {{"p_device_id", device}, {"p_action", action}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("id", "");
  }

  Owner ada, bob;
  // The ids go into owner calls and query filters; the tokens stand for the device itself in
  // heartbeats, fetches and tickets.
  std::string mac, mac_token, other, other_token;
};

TEST_F(Rest, EachOwnerReadsOnlyTheirOwnRows) {
  const std::string mine = queue_as(ada, mac, "lock");
  queue_as(bob, other, "sleep");
  auto ticket_headers = keyed();
  // The device token is what ties the ticket to Bob: the body names no device, yet Bob's read
  // below finds his device id on the row.
  ticket_headers.emplace("X-Device-Token", other_token);
  Json ticket{{"app_version", "0.1.7"}, {"category", "bug"},   {"subject", "Help"},
              {"message", "It broke"},  {"platform", "macos"}, {"diagnostics", nullptr}};
  ASSERT_EQ(send("POST", "/functions/v1/submit-support-ticket", ticket.dump(), ticket_headers).status, 200);

  struct Read {
    std::string path;
    Json ada_sees;
  };
  // Rows of another owner are filtered out, not refused: asking for commands by Bob's device id
  // still gives Ada status 200, with an empty array.
  for (const Read& r : std::vector<Read>{
           {"/rest/v1/owner_devices?select=id,name", Json::array({{{"id", mac}, {"name", "Ada's Mac"}}})},
           {"/rest/v1/devices?select=id,owner_id", Json::array({{{"id", mac}, {"owner_id", ada.id}}})},
           {"/rest/v1/commands?select=id,action&device_id=eq." + mac,
            Json::array({{{"id", mine}, {"action", "lock"}}})},
           {"/rest/v1/commands?select=id&device_id=eq." + other, Json::array()},
           {"/rest/v1/support_tickets?select=subject", Json::array()},
       }) {
    Reply seen = owner_get(ada, r.path);
    EXPECT_EQ(seen.status, 200) << r.path << ": " << seen.body;
    EXPECT_EQ(seen.json(), r.ada_sees) << r.path;
  }
  // The same ticket that was invisible to Ada must show here, or her empty answer would prove
  // nothing.
  EXPECT_EQ(owner_get(bob, "/rest/v1/support_tickets?select=subject,device_id").json(),
            Json::array({{{"subject", "Help"}, {"device_id", other}}}));

  // Bob's attempts on Ada's device: refused as if it were not there, and his delete takes nothing.
  EXPECT_EQ(owner_rpc(bob, "rename_device", {{"p_device_id", mac}, {"p_display_name", "Mine"}})
                .json()
                .value("message", ""),
            "unknown_device");
  EXPECT_EQ(owner_rpc(bob, "withdraw_command", {{"p_command_id", mine}}).json().value("message", ""),
            "unknown_command");
  // A delete that matches no visible row also answers 204, so the status alone cannot tell whether
  // Ada's device survived. The next two checks do.
  EXPECT_EQ(send("DELETE", "/rest/v1/devices?id=eq." + mac, "", as(bob.access_token)).status, 204);
  EXPECT_EQ(owner_get(ada, "/rest/v1/owner_devices?select=id").json().size(), 1u);
  // One command left to fetch shows that Ada's token still works and that her "lock" outlived both
  // the withdrawal and the delete.
  EXPECT_EQ(fetch(mac_token).size(), 1u);
}

TEST_F(Rest, RemovingADeviceEndsItsToken) {
  queue_as(ada, mac, "lock");
  auto headers = as(ada.access_token);
  // With this header the delete answers 200 and the removed rows, cut to the columns in select,
  // where a plain delete answers 204 with no rows.
  headers.emplace("Prefer", "return=representation");
  Reply removed = send("DELETE", "/rest/v1/devices?id=eq." + mac + "&select=id,name", "", headers);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json(), Json::array({{{"id", mac}, {"name", "Ada's Mac"}}}));
  Json beat{{"p_device_token", mac_token},
            {"p_remote_enabled", true},
            {"p_keep_awake_until", nullptr},
            {"p_app_version", "0.1.7"},
            {"p_keep_awake_lid_closed", false}};
  // A heartbeat with a dead token gets a plain false, while fetch_commands below gets an error
  // message; the two calls report the same state differently.
  EXPECT_EQ(rpc("device_heartbeat", beat).body, "false") << "the agent unpairs after two of these";
  EXPECT_EQ(rpc("fetch_commands", {{"p_device_token", mac_token}}).json().value("message", ""),
            "invalid_token");
  // The query names no device, so an empty array means the queued "lock" went away together with
  // its device.
  EXPECT_EQ(owner_get(ada, "/rest/v1/commands?select=id").json(), Json::array());
  EXPECT_EQ(get("/control/devices").json().size(), 1u);  // Bob's
}

TEST_F(Rest, AnswersTheDashboardsQueryFormsAndRefusesTheRest) {
  std::vector<std::string> ids;
  for (const char* action : {"lock", "sleep", "volume_up"}) {
    ids.push_back(queue_as(ada, mac, action));
    // Spacing the commands 1.5 s apart gives each its own created_at, so sorting has one right
    // answer. They fall at 09:00:00, 09:00:01.5 and 09:00:03, and the clock ends at 09:00:04.5,
    // the last_seen_at expected from the heartbeat below.
    advance(1500ms);
  }
  Json beat{{"p_device_token", mac_token},
            {"p_remote_enabled", true},
            {"p_keep_awake_until", "2026-12-15T10:00:00.5Z"},
            {"p_app_version", "0.1.7"},
            {"p_keep_awake_lid_closed", false}};
  ASSERT_EQ(rpc("device_heartbeat", beat).body, "true");
  // Already holds a "?", so the cases append further parameters with "&".
  const std::string commands = "/rest/v1/commands?select=id&device_id=eq." + mac;
  struct Case {
    std::string path;
    int status;
    Json body;  // the whole answer, or {"code": ...} for a refusal
  };
  // No command has completed, so ordering by completed_at ties on null and created_at decides,
  // ascending by default: ids 0, 1, 2. Refusals differ by cause: PGRST100 for a query form that is
  // not accepted, 42703 for an unknown column, 22P02 for a value that does not fit the column's
  // type, 42501 for a forbidden column or table, PGRST205 for an unknown table. One forbidden
  // column refuses the whole read, as with id,token_hash, instead of being left out.
  const std::vector<Case> cases = {
      {commands + "&order=created_at.desc&limit=2", 200, Json::array({{{"id", ids[2]}}, {{"id", ids[1]}}})},
      {commands + "&order=created_at.asc&limit=1&offset=1", 200, Json::array({{{"id", ids[1]}}})},
      {commands + "&action=eq.sleep", 200, Json::array({{{"id", ids[1]}}})},
      {commands + "&order=completed_at.desc.nullslast,created_at", 200,
       Json::array({{{"id", ids[0]}}, {{"id", ids[1]}}, {{"id", ids[2]}}})},
      {"/rest/v1/commands?select=created_at,status,payload,hand_outs&id=eq." + ids[1], 200,
       Json::array({{{"created_at", "2026-12-15T09:00:01.5+00:00"},
                     {"status", "queued"},
                     {"payload", Json::object()},
                     {"hand_outs", 0}}})},
      {"/rest/v1/"
       "owner_devices?select=claimed_at,last_seen_at,keep_awake_until,online,token_issued&online=eq.true",
       200,
       Json::array({{{"claimed_at", "2026-12-15T09:00:00+00:00"},
                     {"last_seen_at", "2026-12-15T09:00:04.5+00:00"},
                     {"keep_awake_until", "2026-12-15T10:00:00.5+00:00"},
                     {"online", true},
                     {"token_issued", true}}})},
      {"/rest/v1/owner_devices?select=id&online=eq.f", 200, Json::array()},
      {commands + "&id=in.(a,b)", 400, {{"code", "PGRST100"}}},
      {commands + "&or=(action.eq.lock,action.eq.sleep)", 400, {{"code", "PGRST100"}}},
      {"/rest/v1/commands?select=kind:action", 400, {{"code", "PGRST100"}}},
      {"/rest/v1/commands?select=action::text", 400, {{"code", "PGRST100"}}},
      {"/rest/v1/commands?select=id,devices(name)", 400, {{"code", "PGRST100"}}},
      {commands + "&order=created_at.sideways", 400, {{"code", "PGRST100"}}},
      {commands + "&limit=-1", 400, {{"code", "PGRST100"}}},
      {"/rest/v1/commands?select=colour", 400, {{"code", "42703"}}},
      {"/rest/v1/commands?select=id&device_id=eq.not-a-uuid", 400, {{"code", "22P02"}}},
      {"/rest/v1/owner_devices?select=id&online=eq.maybe", 400, {{"code", "22P02"}}},
      {"/rest/v1/devices?select=*", 403, {{"code", "42501"}}},
      {"/rest/v1/devices?select=id,token_hash", 403, {{"code", "42501"}}},
      {"/rest/v1/pairing_codes?select=*", 403, {{"code", "42501"}}},
      {"/rest/v1/users?select=*", 404, {{"code", "PGRST205"}}},
  };
  for (const Case& c : cases) {
    Reply r = owner_get(ada, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    // Refusals are compared by code alone, so their wording may change without breaking the test.
    if (c.status == 200)
      EXPECT_EQ(r.json(), c.body) << c.path;
    else
      EXPECT_EQ(r.json().value("code", ""), c.body.at("code")) << c.path << ": " << r.body;
  }
  auto single = as(ada.access_token);
  // Asks for a bare object in place of an array. That works only when exactly one row matches; the
  // three commands below therefore give 406.
  single.emplace("Accept", "application/vnd.pgrst.object+json");
  EXPECT_EQ(send("GET", "/rest/v1/owner_devices?select=name", "", single).json(),
            (Json{{"name", "Ada's Mac"}}));
  EXPECT_EQ(send("GET", commands, "", single).status, 406);
  Reply anon = get("/rest/v1/owner_devices?select=id");
  EXPECT_EQ(anon.status, 401);
  EXPECT_EQ(anon.json().value("message", ""), "permission denied for view owner_devices");

  struct Write {
    std::string method;
    std::string path;
    int status;
  };
  // An owner may delete only devices, and only with a filter: without one the request would name
  // every row, and it is refused with 400. A limit on a delete is refused too, and inserts and
  // updates get 405.
  for (const Write& w : std::vector<Write>{{"DELETE", "/rest/v1/devices", 400},
                                           {"DELETE", "/rest/v1/commands?id=eq." + ids[0], 403},
                                           {"DELETE", "/rest/v1/owner_devices?id=eq." + mac, 403},
                                           {"DELETE", "/rest/v1/devices?id=eq." + mac + "&limit=1", 400},
                                           {"POST", "/rest/v1/commands", 405},
                                           {"PATCH", "/rest/v1/devices?id=eq." + mac, 405}})
    EXPECT_EQ(send(w.method, w.path, "{}", as(ada.access_token)).status, w.status)
        << w.method << " " << w.path;
  // Removing a device also removes its commands, so three remaining rows show that neither the
  // commands nor the device were touched.
  EXPECT_EQ(owner_get(ada, commands).json().size(), 3u);
}

}  // namespace
}  // namespace orvanta::devbackend::testing
