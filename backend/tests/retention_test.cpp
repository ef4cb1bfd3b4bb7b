// prune_expired: what goes after how long, and who may run it.
#include "fixture.h"

namespace orvanta::backend::testing {
namespace {

constexpr int64_t kMinute = 60'000;
constexpr int64_t kDay = 24 * 60 * kMinute;

class Retention : public PgTest {};

TEST_F(Retention, FinalCommandsAndUsedCodesGoOnlyAfterTheKeep) {
  set_clock(kStartMs);
  const std::string alice = new_owner();
  Paired mac = pair(alice);  // its code: delivered, expires 10 minutes from now
  // A second code that nobody claims. It expires like the first, which is why both pairing codes
  // go in the same step below.
  ASSERT_EQ(anon("start_pairing", {{"p_claim_token_hash", devbackend::sha256_hex("never claimed")},
                                   {"p_device_name", "Other"},
                                   {"p_platform", "macos"}})
                .status,
            200);
  // The wrong guess is made for its trace: it leaves the one claim failure that the first case
  // expects to be deleted.
  ASSERT_EQ(owner(alice, "claim_pairing_code", {{"p_code", "000000"}}).json().at("error"), "unknown_code");
  std::map<std::string, std::string> ids;
  for (const char* name : {"succeeded", "failed", "cancelled", "queued", "held"})
    ids[name] = queue(alice, mac.device_id, "lock").at("id");
  fetch(mac.token);
  ASSERT_EQ(complete(mac.token, ids["succeeded"], "succeeded").status, 204);
  ASSERT_EQ(complete(mac.token, ids["failed"], "failed", "expired").status, 204);
  ASSERT_EQ(anon("cancel_command", {{"p_device_token", mac.token}, {"p_command_id", ids["cancelled"]}}).body,
            "true");
  // This report of a failure does not end the command: its status stays "held", as the last query
  // shows, so pruning must spare it.
  ASSERT_EQ(complete(mac.token, ids["held"], "failed", "nonce_replay").status, 204);

  struct Case {
    int64_t at;
    Json deleted;
  };
  // The steps share one database and run forward in time, so each count is what that call newly
  // removes. The three finished commands outlast 7 days less 1 ms and are gone at 7 days plus 1
  // ms. Codes count from their expiry, 10 minutes after the start: at exactly 7 days and 10
  // minutes both remain, and 1 ms later both go. The claim failure goes before the 7 days are up.
  const std::vector<Case> cases = {
      {kStartMs + 7 * kDay - 1, {{"commands", 0}, {"pairing_codes", 0}, {"claim_failures", 1}}},
      {kStartMs + 7 * kDay + 1, {{"commands", 3}, {"pairing_codes", 0}, {"claim_failures", 0}}},
      {kStartMs + 7 * kDay + 10 * kMinute, {{"commands", 0}, {"pairing_codes", 0}, {"claim_failures", 0}}},
      {kStartMs + 7 * kDay + 10 * kMinute + 1,
       {{"commands", 0}, {"pairing_codes", 2}, {"claim_failures", 0}}},
  };
  for (const Case& c : cases) {
    set_clock(c.at);
    Reply r = service("prune_expired", {{"p_keep", "7 days"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json(), c.deleted) << devbackend::rfc3339(c.at);
  }
  EXPECT_EQ(rows("select status from public.commands order by seq"),
            Json::array({{{"status", "queued"}}, {{"status", "held"}}}));
  EXPECT_EQ(rows("select count(*) as n from public.devices"), Json::array({{{"n", 1}}}));
  // The device still authenticates with its token after pruning, and one of the surviving commands
  // is still handed out.
  EXPECT_EQ(fetch(mac.token).size(), 1u);
}

TEST_F(Retention, OnlyTheServiceRoleMayPruneAndOnlyForwardInTime) {
  const std::string alice = new_owner();
  // The refusal is the same for both callers, but status_for() reports it as 401 for anon and 403
  // for a signed-in user.
  EXPECT_EQ(anon("prune_expired", {{"p_keep", "1 day"}}).status, 401);
  EXPECT_EQ(owner(alice, "prune_expired", {{"p_keep", "1 day"}}).status, 403);
  Reply negative = service("prune_expired", {{"p_keep", "-1 day"}});
  EXPECT_EQ(negative.status, 400);
  EXPECT_EQ(negative.json().value("message", ""), "invalid_keep");
  EXPECT_EQ(service("prune_expired", Json::object()).status, 200);  // the default keep
}

}  // namespace
}  // namespace orvanta::backend::testing
