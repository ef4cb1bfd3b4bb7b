// The owner's side: each owner reaches only their own devices, commands and tickets; the dashboard's writes;
// the claim limit; support tickets as the edge function stores them.
#include <fmt/core.h>

#include "fixture.h"

namespace orvanta::backend::testing {
namespace {

// Well formed as a UUID, so a call with it gets past the type and fails for want of a matching
// row.
constexpr const char* kNobody = "00000000-0000-4000-8000-000000000000";

// Diagnostics left out are sent as JSON null rather than as a missing argument.
Json ticket_args(const std::string& token, const Json& diagnostics = nullptr) {
  return {{"p_device_token", token},     {"p_app_version", "0.1.7"}, {"p_category", "bug"},
          {"p_subject", "Help"},         {"p_message", "It broke"},  {"p_platform", "macos"},
          {"p_diagnostics", diagnostics}};
}

class Owner : public PgTest {};

// Both owners get a device, a command and a ticket first, so an empty or one-row answer to Alice
// shows that Bob's rows were held back, not that there were none.
TEST_F(Owner, SeesCommandsAndCancelsOnlyTheirOwnDevices) {
  const std::string alice = new_owner(), bob = new_owner();
  Paired mine = pair(alice, "Alice's Mac");
  Paired theirs = pair(bob, "Bob's Mac");
  const std::string their_command = queue(bob, theirs.device_id, "lock").at("id");
  ASSERT_EQ(service("submit_support_ticket", ticket_args(theirs.token)).status, 200);
  const std::string my_command = queue(alice, mine.device_id, "volume_up").at("id");
  ASSERT_EQ(service("submit_support_ticket", ticket_args(mine.token)).status, 200);

  const Caller me = Caller::owner(alice);
  struct Read {
    std::string sql;
    Json expected;
  };
  // None of these selects has a where clause, so what narrows them to Alice's single row is the
  // database's own rules for the caller.
  for (const Read& r : std::vector<Read>{
           {"select id from public.owner_devices", Json::array({{{"id", mine.device_id}}})},
           {"select id from public.devices", Json::array({{{"id", mine.device_id}}})},
           {"select id from public.commands", Json::array({{{"id", my_command}}})},
           {"select device_id from public.support_tickets", Json::array({{{"device_id", mine.device_id}}})},
       }) {
    auto seen = select_as(db(), me, r.sql);
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(*seen, r.expected) << r.sql;
  }

  // What Alice tries on Bob's device and command, and how each is refused.
  struct Attempt {
    std::string function;
    Json args;
    std::string message;
  };
  // The refusals name the thing as unknown, not as forbidden. withdraw_command gives the same
  // unknown_command for an id that does not exist at all, so the answer does not tell Alice that
  // Bob's command is there.
  for (const Attempt& a : std::vector<Attempt>{
           {"queue_command", {{"p_device_id", theirs.device_id}, {"p_action", "lock"}}, "unknown_device"},
           {"rename_device",
            {{"p_device_id", theirs.device_id}, {"p_display_name", "Mine now"}},
            "unknown_device"},
           {"withdraw_command", {{"p_command_id", their_command}}, "unknown_command"},
       }) {
    Reply r = owner(alice, a.function, a.args);
    EXPECT_EQ(r.status, 400) << a.function << ": " << r.body;
    EXPECT_EQ(r.json().value("message", ""), a.message) << a.function << ": " << r.body;
  }
  // Straight to the tables: the policies leave nothing of Bob's to change, and adding to it is refused.
  for (const auto& [sql, target] : std::vector<std::pair<std::string, std::string>>{
           {"update public.commands set status = 'cancelled' where id = $1::uuid", their_command},
           {"update public.devices set display_name = 'Mine now' where id = $1::uuid", theirs.device_id},
           {"delete from public.devices where id = $1::uuid", theirs.device_id}}) {
    // "returning 1" yields one row for each row changed. An empty result without an error
    // therefore means that the statement was allowed to run but found nothing of Bob's to act on.
    auto r = run_as(db(), me, sql + " returning 1", {target});
    ASSERT_TRUE(r.has_value()) << sql << ": " << describe(r.error());
    EXPECT_TRUE(r->empty()) << sql;
  }
  // An insert has no existing row to be hidden from it, so here the refusal shows as an error:
  // 42501, insufficient privilege.
  auto insert =
      run_as(db(), me,
             "insert into public.commands (device_id, action, expires_at) values ($1::uuid, 'lock', now())",
             {theirs.device_id});
  ASSERT_FALSE(insert.has_value());
  EXPECT_EQ(insert.error().code, "42501") << describe(insert.error());
  // The column itself is closed to owners: the select fails even though Alice's own device is
  // among the rows she may read.
  auto hash = run_as(db(), me, "select token_hash from public.devices");
  ASSERT_FALSE(hash.has_value());
  EXPECT_EQ(hash.error().code, "42501");

  // Read past the policies, since Alice's empty results alone can't prove that nothing changed.
  // The join also needs the device row to be there, so it covers the attempted delete.
  Json bob_sees = rows(
      "select status, display_name from public.commands c join public.devices d on d.id = c.device_id "
      "where c.id = $1::uuid",
      {their_command});
  EXPECT_EQ(bob_sees, Json::array({{{"status", "queued"}, {"display_name", nullptr}}}));
  // One command, the lock queued by Bob himself: neither Alice's queue_command nor her insert
  // reached his Mac.
  EXPECT_EQ(fetch(theirs.token).size(), 1u);
}

// Tries direct table writes as the signed-in owner and checks each for its SQLSTATE or its number
// of changed rows. One command stays open and one is completed, because the same update has to act
// differently on the two.
TEST_F(Owner, DirectWritesAreOnlyTheDashboardsOwn) {
  const std::string alice = new_owner();
  Paired mac = pair(alice);
  const std::string open = queue(alice, mac.device_id, "volume_up").at("id");
  const std::string done = queue(alice, mac.device_id, "volume_down").at("id");
  ASSERT_EQ(complete(mac.token, done, "succeeded").status, 204);
  const Caller me = Caller::owner(alice);
  struct Write {
    std::string sql;
    std::string target;
    std::string refusal;  // SQLSTATE, or "" for allowed
    // Rows the statement returns; compared when refusal is empty, as a refused statement returns
    // none.
    size_t changed;
  };
  // The order matters: the open command is cancelled last, so the earlier refusals meet it while
  // it is still queued. Cancelling the finished one is allowed but changes 0 rows. 42501 is a
  // missing privilege, 23514 a failed check constraint. The text limits count characters, not
  // bytes: a title of 200 é is 400 bytes in UTF-8 and passes, while 201 é is refused.
  for (const Write& w : std::vector<Write>{
           {"update public.commands set status = 'succeeded' where id = $1::uuid", open, "42501", 0},
           {"update public.commands set action = 'sleep' where id = $1::uuid", open, "42501", 0},
           {"update public.commands set status = 'cancelled' where id = $1::uuid", done, "", 0},
           {"update public.devices set owner_id = gen_random_uuid() where id = $1::uuid", mac.device_id,
            "42501", 0},
           {"update public.devices set display_name = '  padded  ' where id = $1::uuid", mac.device_id,
            "23514", 0},
           // The length limits hold for direct writes too.
           {"update public.devices set display_name = repeat('é', 201) where id = $1::uuid", mac.device_id,
            "23514", 0},
           {"insert into public.commands (device_id, action, payload, expires_at) values ($1::uuid, "
            "'volume_up', "
            "jsonb_build_object('note', repeat('x', 8181)), now())",
            mac.device_id, "23514", 0},
           {"insert into public.commands (device_id, action, payload, expires_at) values ($1::uuid, "
            "'send_notification', jsonb_build_object('title', repeat('é', 201)), now())",
            mac.device_id, "23514", 0},
           {"insert into public.commands (device_id, action, payload, expires_at) values ($1::uuid, "
            "'send_notification', jsonb_build_object('body', repeat('é', 2001)), now())",
            mac.device_id, "23514", 0},
           {"insert into public.commands (device_id, action, payload, expires_at) values ($1::uuid, "
            "'send_notification', jsonb_build_object('title', repeat('é', 200), 'body', repeat('é', 2000)), "
            "now())",
            mac.device_id, "", 1},
           {"update public.devices set display_name = 'Studio' where id = $1::uuid", mac.device_id, "", 1},
           {"update public.commands set status = 'cancelled', completed_at = now() where id = $1::uuid", open,
            "", 1},
       }) {
    auto r = run_as(db(), me, w.sql + " returning 1", {w.target});
    if (w.refusal.empty()) {
      ASSERT_TRUE(r.has_value()) << w.sql << ": " << describe(r.error());
      EXPECT_EQ(r->size(), w.changed) << w.sql;
    } else {
      ASSERT_FALSE(r.has_value()) << w.sql;
      EXPECT_EQ(r.error().code, w.refusal) << w.sql << ": " << describe(r.error());
    }
  }
  // The cancel that changed 0 rows left the outcome reported by the Mac in place.
  EXPECT_EQ(rows("select status from public.commands where id = $1::uuid", {done}),
            Json::array({{{"status", "succeeded"}}}));
  // Asked with the device token, so this shows that a name written straight to the table reaches
  // the agent, and that the refused names did not stick.
  Json self = anon("device_self", {{"p_device_token", mac.token}}).json();
  EXPECT_EQ(self.at("display_name"), "Studio");
}

// The dashboard's Cancel: a delayed lock or sleep the Mac may hold goes to the Mac as cancel_pending_lock.
TEST_F(Owner, WithdrawAsksTheMacOnlyForADelayedActionItMayHold) {
  const std::string alice = new_owner();
  Paired mac = pair(alice);
  struct Case {
    std::string action;
    Json payload;
    // How far the command got before the withdrawal: "" was never polled, "fetched" was polled,
    // "held" was polled and then reported failed with nonce_replay, "succeeded" was polled and
    // completed.
    std::string before;  // "", "fetched", "held", "succeeded"
    std::string outcome;
  };
  // sent_to_device takes three things at once: a lock or sleep action, a delay_secs that is a
  // whole number above 0, and a Mac that has already fetched the command. Each cancelled case
  // lacks one of them: the first was never fetched, 0 is no delay, "60" is a string, 2.5 is not
  // whole, and volume_up is not an action the Mac delays.
  const std::vector<Case> cases = {
      {"lock", {{"delay_secs", 60}}, "", "cancelled"},
      {"lock_sleep", {{"delay_secs", 60}}, "fetched", "sent_to_device"},
      {"sleep", {{"delay_secs", 5}}, "held", "sent_to_device"},
      {"lock", {{"delay_secs", 60}}, "succeeded", "already_final"},
      {"lock", Json::object(), "fetched", "cancelled"},
      {"lock", {{"delay_secs", 0}}, "fetched", "cancelled"},
      {"lock", {{"delay_secs", "60"}}, "fetched", "cancelled"},
      {"sleep", {{"delay_secs", 2.5}}, "fetched", "cancelled"},
      {"volume_up", {{"delay_secs", 60}}, "held", "cancelled"},
  };
  // The cases share one device, so each has to leave its queue empty; a leftover command would
  // turn up in the next case's fetch.
  for (const Case& c : cases) {
    const std::string label = c.action + " " + c.payload.dump() + " " + c.before;
    const std::string id = queue(alice, mac.device_id, c.action, c.payload).at("id");
    if (!c.before.empty()) {
      ASSERT_FALSE(fetch(mac.token).empty()) << label;
    }
    // A nonce_replay failure does not settle a delayed command: the withdrawal below still goes to
    // the Mac, where a success gives already_final.
    if (c.before == "held") {
      ASSERT_EQ(complete(mac.token, id, "failed", "nonce_replay").status, 204) << label;
    }
    if (c.before == "succeeded") {
      ASSERT_EQ(complete(mac.token, id, "succeeded").status, 204) << label;
    }
    Reply r = owner(alice, "withdraw_command", {{"p_command_id", id}});
    ASSERT_EQ(r.status, 200) << label << ": " << r.body;
    EXPECT_EQ(r.json().at("outcome"), c.outcome) << label;
    // Settled without the Mac: there is no request to follow, and nothing is left for it to poll.
    if (c.outcome != "sent_to_device") {
      EXPECT_TRUE(r.json().at("request_id").is_null()) << label;
      EXPECT_EQ(fetch(mac.token), Json::array()) << label;
      continue;
    }
    // The Mac receives the request naming the command, which stays open until the Mac cancels it.
    const std::string request = r.json().at("request_id");
    Reply again = owner(alice, "withdraw_command", {{"p_command_id", id}});
    EXPECT_EQ(again.json().at("request_id"), request) << label << ": asked once";
    Json polled = fetch(mac.token);
    // Fetching does not use a command up, so one that was merely fetched is returned again, ahead
    // of the newer request. A held one is no longer returned, which leaves the request alone:
    // lock_sleep gives [id, request], sleep gives [request].
    Json expected_open = c.before == "held" ? Json::array({request}) : Json::array({id, request});
    Json open = Json::array();
    for (const Json& row : polled) open.push_back(row.at("id"));
    EXPECT_EQ(open, expected_open) << label;
    // The request is the newest command, so it is last in either list.
    EXPECT_EQ(polled.back().at("action"), "cancel_pending_lock") << label;
    EXPECT_EQ(polled.back().at("payload"), (Json{{"command_id", id}})) << label;
    // "true" means that the command was still open to cancel, also in the held case, where polling
    // no longer returned it.
    EXPECT_EQ(anon("cancel_command", {{"p_device_token", mac.token}, {"p_command_id", id}}).body, "true")
        << label;
    // The request is a command of its own and has to be completed separately to leave the queue.
    EXPECT_EQ(complete(mac.token, request, "succeeded").status, 204) << label;
    EXPECT_EQ(fetch(mac.token), Json::array()) << label;
  }
  Reply unknown = owner(alice, "withdraw_command", {{"p_command_id", kNobody}});
  EXPECT_EQ(unknown.json().value("message", ""), "unknown_command") << unknown.body;
}

// Wrong guesses count against the owner who makes them, not against the code: Mallory is stopped
// while Alice can still claim it. The clock is pinned so that the ten-minute window can be stepped
// through exactly.
TEST_F(Owner, RefusedClaimsAreLimitedPerOwner) {
  set_clock(kStartMs);
  const std::string mallory = new_owner(), alice = new_owner();
  const std::string hash = devbackend::sha256_hex("claim");
  Reply code = anon("start_pairing",
                    {{"p_claim_token_hash", hash}, {"p_device_name", "Mac"}, {"p_platform", "macos"}});
  ASSERT_EQ(code.status, 200);
  const std::string live = code.json();
  for (int i = 0; i < 10; ++i) {
    // Ten different codes that are never the live one, since the offsets run from 1 to 10 modulo a
    // million. With 999995 the guesses are 999996 to 999999, then 000000 to 000005; {:06} keeps
    // the leading zeros that stoi drops.
    std::string guess = fmt::format("{:06}", (std::stoi(live) + 1 + i) % 1000000);
    Reply r = owner(mallory, "claim_pairing_code", {{"p_code", guess}});
    EXPECT_EQ(r.json().at("error"), "unknown_code") << guess;
  }
  // Even the right code is refused now, without saying whether it exists; other owners are not affected.
  Reply stopped = owner(mallory, "claim_pairing_code", {{"p_code", live}});
  EXPECT_EQ(stopped.json(), (Json{{"device_id", nullptr}, {"error", "too_many_attempts"}}));
  // Nine minutes on, the ten guesses still count.
  set_clock(kStartMs + 9 * 60'000);
  EXPECT_EQ(owner(mallory, "claim_pairing_code", {{"p_code", live}}).json().at("error"), "too_many_attempts");
  // The space and the newline around the code are ignored, as with a pasted one.
  Reply claimed = owner(alice, "claim_pairing_code", {{"p_code", " " + live + "\n"}});
  EXPECT_TRUE(claimed.json().at("device_id").is_string()) << claimed.body;
  // One millisecond past ten minutes the guesses no longer count. already_claimed shows that the
  // code is looked up again, and that Alice's claim stands.
  set_clock(kStartMs + 10 * 60'000 + 1);
  EXPECT_EQ(owner(mallory, "claim_pairing_code", {{"p_code", live}}).json().at("error"), "already_claimed");
}

TEST_F(Owner, OwnerFunctionsNeedASignedInUser) {
  // The role is that of a signed-in user, but the claims carry no user id. The answer is 403
  // rather than unknown_code, so the missing user is noticed before the code matters.
  Reply r = rpc(db(), Caller{"authenticated", {{"role", "authenticated"}}}, "claim_pairing_code",
                {{"p_code", "1"}});
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_EQ(r.json().value("message", ""), "not_authenticated");
}

TEST_F(Owner, SupportTicketsNeedAKnownDeviceToken) {
  const std::string alice = new_owner();
  Paired mac = pair(alice);
  EXPECT_EQ(service("support_token_valid", {{"p_device_token", mac.token}}).body, "true");
  // An unknown token is a plain false here, whereas submit_support_ticket turns it into an error.
  EXPECT_EQ(service("support_token_valid", {{"p_device_token", "unknown"}}).body, "false");
  Reply unknown = service("submit_support_ticket", ticket_args("unknown"));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json().value("message", ""), "invalid_token");

  const Json diagnostics{{"schema", "orvanta-diagnostics/v1"}, {"events", Json::array({"a", "b"})}};
  // With and without diagnostics, the ticket is read back as the owner, so this covers both what
  // was stored and that the owner of the device can see it.
  for (const Json& attached : {Json(nullptr), diagnostics}) {
    Reply r = service("submit_support_ticket", ticket_args(mac.token, attached));
    ASSERT_EQ(r.status, 200) << r.body;
    auto stored = select_as(db(), Caller::owner(alice),
                            "select device_id, subject, message, diagnostics from public.support_tickets "
                            "where id = $1::uuid",
                            {r.json().get<std::string>()});
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(*stored, Json::array({{{"device_id", mac.device_id},
                                     {"subject", "Help"},
                                     {"message", "It broke"},
                                     {"diagnostics", attached}}}));
  }
  Json blank = ticket_args(mac.token);
  // The tab matters: PostgreSQL's btrim strips just spaces by default, so a check built on that
  // alone would take this subject as filled.
  blank["p_subject"] = " \t";
  EXPECT_EQ(service("submit_support_ticket", blank).json().value("code", ""), "23514");
  // The token is a valid one, so the refusal comes from the role: neither the agent's key nor a
  // signed-in owner may call this directly.
  for (const Caller& who : {Caller::anon(), Caller::owner(alice)})
    EXPECT_EQ(rpc(db(), who, "submit_support_ticket", ticket_args(mac.token)).json().value("code", ""),
              "42501");
}

TEST_F(Owner, RemovingADeviceEndsItsToken) {
  const std::string alice = new_owner();
  Paired mac = pair(alice);
  // Gives the device a command, so that the last check can show it going along with the device.
  queue(alice, mac.device_id, "lock");
  auto removed = run_as(db(), Caller::owner(alice),
                        "delete from public.devices where id = $1::uuid returning 1", {mac.device_id});
  ASSERT_TRUE(removed.has_value()) << describe(removed.error());
  EXPECT_EQ(removed->size(), 1u);
  Json beat{{"p_device_token", mac.token},
            {"p_remote_enabled", true},
            {"p_keep_awake_until", nullptr},
            {"p_app_version", "0.1.7"},
            {"p_keep_awake_lid_closed", false}};
  // The heartbeat reports a removed device as false with no error, while fetch_commands fails with
  // invalid_token.
  EXPECT_EQ(anon("device_heartbeat", beat).body, "false");
  EXPECT_EQ(anon("fetch_commands", {{"p_device_token", mac.token}}).json().value("message", ""),
            "invalid_token");
  // Read past the policies, so the command is really gone and not just hidden from its owner.
  EXPECT_EQ(rows("select id from public.commands"), Json::array());
}

}  // namespace
}  // namespace orvanta::backend::testing
