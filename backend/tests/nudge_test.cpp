// The nudges the triggers broadcast (through the recording realtime.send of the bootstrap), and the limits on
// what anyone can make the backend store.
#include "fixture.h"

namespace orvanta::backend::testing {
namespace {

// The topic the agent derives from its own token.
std::string topic_of(const std::string& token) {
  return "device:" + devbackend::sha256_hex("orvanta-nudge:" + devbackend::sha256_hex(token));
}

class Nudges : public PgTest {
 protected:
  // Every broadcast since the last call, as {"event","topic","payload","private"} in order.
  Json sent() {
    Json r = rows("select event, topic, payload, private from realtime.sent where seq > $1 order by seq",
                  {std::to_string(seen_)});
    auto last = db().value("select coalesce(max(seq), 0) from realtime.sent");
    EXPECT_TRUE(last.has_value());
    seen_ = std::stoll(last.value_or("0"));
    return r;
  }
  static Json nudge(const std::string& event, const std::string& token) {
    return Json{
        {"event", event}, {"topic", topic_of(token)}, {"payload", Json::object()}, {"private", false}};
  }
  long long seen_ = 0;
};

TEST_F(Nudges, EachChangeNudgesTheDevicesOwnTopicOnly) {
  std::string user = new_owner();
  Paired mac = pair(user, "Mac");
  Paired other = pair(user, "Other");
  ASSERT_FALSE(mac.token.empty());
  sent();  // pairing itself nudges nothing the agent listens to

  Json queued = queue(user, mac.device_id, "lock");
  EXPECT_EQ(sent(), Json::array({nudge("commands", mac.token)}));

  // The agent's own traffic and its outcome nudge nothing.
  Reply beat = anon("device_heartbeat", {{"p_device_token", mac.token},
                                         {"p_remote_enabled", true},
                                         {"p_keep_awake_until", nullptr},
                                         {"p_app_version", "0.1.7"},
                                         {"p_keep_awake_lid_closed", false}});
  ASSERT_EQ(beat.status, 200) << beat.body;
  fetch(mac.token);
  ASSERT_EQ(complete(mac.token, queued.at("id"), "succeeded").status, 204);
  EXPECT_EQ(sent(), Json::array());

  Json second = queue(user, mac.device_id, "sleep");
  sent();
  Reply withdrawn = owner(user, "withdraw_command", {{"p_command_id", second.at("id")}});
  ASSERT_EQ(withdrawn.status, 200) << withdrawn.body;
  EXPECT_EQ(sent(), Json::array({nudge("commands", mac.token)}));

  // A delayed action the Mac may hold: the withdrawal queues a cancel_pending_lock, one nudge.
  Json delayed = queue(user, mac.device_id, "lock", {{"delay_secs", 60}});
  fetch(mac.token);
  sent();
  ASSERT_EQ(owner(user, "withdraw_command", {{"p_command_id", delayed.at("id")}}).status, 200);
  EXPECT_EQ(sent(), Json::array({nudge("commands", mac.token)}));
  // The agent cancelling it itself nudges too: a command changed state.
  Reply cancelled =
      anon("cancel_command", {{"p_device_token", mac.token}, {"p_command_id", delayed.at("id")}});
  ASSERT_EQ(cancelled.body, "true");
  EXPECT_EQ(sent(), Json::array({nudge("commands", mac.token)}));

  Reply renamed =
      owner(user, "rename_device", {{"p_device_id", mac.device_id}, {"p_display_name", "Kitchen"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(sent(), Json::array({nudge("device", mac.token)}));
  // The same name again changes nothing, so nothing is sent.
  ASSERT_EQ(
      owner(user, "rename_device", {{"p_device_id", mac.device_id}, {"p_display_name", "Kitchen"}}).status,
      200);
  EXPECT_EQ(sent(), Json::array());

  Reply removed = rest(db(), Caller::owner(user), "DELETE", "devices?id=eq." + mac.device_id, false);
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(sent(), Json::array({nudge("device", mac.token)}));

  // Nothing ever went to the other device's topic.
  EXPECT_EQ(rows("select topic from realtime.sent where topic = $1", {topic_of(other.token)}), Json::array());
}

TEST_F(Nudges, AFailingSendNeverFailsTheWrite) {
  std::string user = new_owner();
  Paired mac = pair(user);
  ASSERT_TRUE(
      db().query("alter function realtime.send(jsonb, text, text, boolean) rename to send_gone").has_value());
  Json queued = queue(user, mac.device_id, "lock");
  EXPECT_EQ(fetch(mac.token).size(), 1u);
  ASSERT_TRUE(
      db().query("alter function realtime.send_gone(jsonb, text, text, boolean) rename to send").has_value());
}

class Limits : public PgTest {
 protected:
  Reply start(const std::string& claim) {
    return anon("start_pairing", {{"p_claim_token_hash", devbackend::sha256_hex(claim)},
                                  {"p_device_name", "Mac"},
                                  {"p_platform", "macos"}});
  }
  Reply ticket(const std::string& token, const Json& diagnostics = nullptr) {
    return service("submit_support_ticket", {{"p_device_token", token},
                                             {"p_app_version", "0.1.7"},
                                             {"p_category", "bug"},
                                             {"p_subject", "Help"},
                                             {"p_message", "It broke"},
                                             {"p_platform", "macos"},
                                             {"p_diagnostics", diagnostics}});
  }
  static std::string refusal(const Reply& r) { return r.json().value("message", r.body); }
};

TEST_F(Limits, OpenCodesOverallAreLimited) {
  set_clock(kStartMs);
  // Just under the limit, as if many agents waited at once; expired ones do not count.
  ASSERT_TRUE(
      db().query("insert into public.pairing_codes (code, claim_token_hash, device_name, platform, "
                 "created_at, expires_at) select lpad(g::text, 6, '0'), repeat('a', 64), 'Mac', 'macos', "
                 "orvanta.now(), orvanta.now() + interval '10 minutes' from generate_series(1, 99999) g")
          .has_value());
  ASSERT_TRUE(db().query("insert into public.pairing_codes (code, claim_token_hash, device_name, platform, "
                         "created_at, expires_at) values ('999999', repeat('b', 64), 'Mac', 'macos', "
                         "orvanta.now() - interval '1 hour', orvanta.now() - interval '50 minutes')")
                  .has_value());
  EXPECT_EQ(start("the last one").status, 200);
  Reply refused = start("one too many");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refusal(refused), "pairing_busy");
  set_clock(kStartMs + 600'000);
  EXPECT_EQ(start("after they expired").status, 200);
}

TEST_F(Limits, TicketsAreLimitedPerDevicePerDayAndInSize) {
  set_clock(kStartMs);
  Paired mac = pair(new_owner());
  Paired other = pair(new_owner(), "Other");
  Reply large = ticket(mac.token, {{"note", std::string(1'048'565, 'x')}});
  EXPECT_EQ(refusal(large), "diagnostics_too_long");
  for (int i = 0; i < 20; ++i) ASSERT_EQ(ticket(mac.token).status, 200) << i;
  EXPECT_EQ(refusal(ticket(mac.token)), "too_many_tickets");
  EXPECT_EQ(ticket(other.token).status, 200);  // another device's day is its own
  set_clock(kStartMs + 86'400'000);
  EXPECT_EQ(ticket(mac.token).status, 200);
  // Direct writes past the size are refused too.
  auto direct = db().query(
      "insert into public.support_tickets (device_id, app_version, category, subject, message, platform, "
      "diagnostics) values ($1, '0.1.7', 'bug', 'Help', 'It broke', 'macos', jsonb_build_object('note', "
      "repeat('x', 1048565)))",
      {mac.device_id});
  ASSERT_FALSE(direct.has_value());
  EXPECT_NE(direct.error().find("support_tickets_diagnostics_size"), std::string::npos) << direct.error();
}

}  // namespace
}  // namespace orvanta::backend::testing
