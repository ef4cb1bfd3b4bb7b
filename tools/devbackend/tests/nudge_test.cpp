// The nudges devbackend's triggers make, at the moments the deployable backend's do, on each route that
// changes a command or a device; and the limits on pairing codes and tickets. (The WebSocket that carries
// them is checked with realtime-js itself, in tests/realtime-js.)
#include <mutex>

#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

// The topic takes two digests: the token is hashed, the hex digest is prefixed with
// "orvanta-nudge:", and the result is hashed again. Whoever knows the token, or just its digest,
// can compute the topic, while the topic itself shows neither of them.
std::string topic_of(const std::string& token) {
  return "device:" + sha256_hex("orvanta-nudge:" + sha256_hex(token));
}

struct NudgeTest : BackendTest {
  // Guards seen, which the hook fills and taken() empties. It is separate from the database's
  // mutex, and taken() does not touch that one.
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // topic, event

  // The base class's SetUp has to run first, because backend is used right after it. The hook is
  // put in place under the database's mutex, since the backend is already there to serve requests.
  void SetUp() override {
    BackendTest::SetUp();
    std::lock_guard lock(backend->db().mutex);
    backend->db().on_nudge = [this](const Nudge& n) {
      std::lock_guard seen_lock(mutex);
      seen.emplace_back(n.topic, n.event);
    };
  }
  // What was sent since the last call.
  std::vector<std::pair<std::string, std::string>> taken() {
    std::lock_guard lock(mutex);
    // The exchange leaves seen empty, so each call also works as a reset before the next step.
    return std::exchange(seen, {});
  }
};

TEST_F(NudgeTest, EachRouteThatChangesACommandOrADeviceNudgesItsDeviceOnly) {
  Owner owner = sign_up("ada@example.com");
  auto [mac, token] = pair_as(owner, "Mac");
  auto [other, other_token] = pair_as(owner, "Other");
  // Drops whatever the two pairings sent, so that the first comparison starts from an empty list.
  taken();
  using Seen = std::vector<std::pair<std::string, std::string>>;
  // Whole lists are compared, so a second nudge, a wrong event or a nudge on the other device's
  // topic fails the check just as a missing one does.
  const Seen commands{{topic_of(token), "commands"}}, device{{topic_of(token), "device"}}, none{};

  Reply queued = owner_rpc(owner, "queue_command", {{"p_device_id", mac}, {"p_action", "lock"}});
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(taken(), commands) << "queue_command";
  Json by_control = queue(mac, "sleep");
  EXPECT_EQ(taken(), commands) << "the control API's queue";

  fetch(token);
  ASSERT_EQ(complete(token, queued.json().at("id"), "succeeded").status, 204);
  EXPECT_EQ(taken(), none) << "the agent's own calls";

  ASSERT_EQ(owner_rpc(owner, "withdraw_command", {{"p_command_id", by_control.at("id")}}).status, 200);
  EXPECT_EQ(taken(), commands) << "withdraw_command";
  Json third = queue(mac, "volume_up");
  // Queuing sends a nudge of its own; it is taken away here so that the next check sees what the
  // cancel sent.
  taken();
  ASSERT_EQ(post("/control/commands/" + third.at("id").get<std::string>() + "/cancel", Json::object()).status,
            200);
  EXPECT_EQ(taken(), commands) << "the control API's cancel";
  Json fourth = queue(mac, "volume_down");
  taken();
  ASSERT_EQ(cancel(token, fourth.at("id")).body, "true");
  EXPECT_EQ(taken(), commands) << "cancel_command";

  ASSERT_EQ(owner_rpc(owner, "rename_device", {{"p_device_id", mac}, {"p_display_name", "Kitchen"}}).status,
            200);
  EXPECT_EQ(taken(), device) << "rename_device";
  // The request succeeds but changes nothing, so the nudge depends on the stored value changing,
  // not on the call.
  ASSERT_EQ(owner_rpc(owner, "rename_device", {{"p_device_id", mac}, {"p_display_name", "Kitchen"}}).status,
            200);
  EXPECT_EQ(taken(), none) << "the same name again";
  // Null clears the name "Kitchen" set above, which is a real change.
  ASSERT_EQ(post("/control/devices/" + mac + "/rename", {{"display_name", nullptr}}).status, 200);
  EXPECT_EQ(taken(), device) << "the control API's rename";

  Reply refused = owner_rpc(owner, "queue_command", {{"p_device_id", mac}, {"p_action", "no such"}});
  ASSERT_EQ(refused.status, 400);
  EXPECT_EQ(taken(), none) << "a refused queue";

  Reply removed = send("DELETE", "/rest/v1/devices?id=eq." + mac, "", as(owner.access_token));
  ASSERT_EQ(removed.status, 204) << removed.body;
  EXPECT_EQ(taken(), device) << "the removal";
}

TEST_F(BackendTest, OpenPairingCodesAreLimitedInAll) {
  {
    // Just under the limit, as if many agents waited at once.
    std::lock_guard lock(backend->db().mutex);
    // The recursion starts at 1 and stops adding at 99999, which gives 99,999 open codes, "000001"
    // to "099999", each expiring 600,000 ms from now. The lock is released at the end of the
    // block, before the first request goes out.
    auto added =
        query(backend->db(),
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
              "INSERT INTO pairings(code, claim_token_hash, device_name, platform, created_at, expires_at) "
              "SELECT printf('%06d', i), ?1, 'Mac', 'macos', ?2, ?3 FROM n",
              {std::string(64, 'a'), now_ms.load(), now_ms.load() + 600'000});
    ASSERT_TRUE(added.has_value()) << added.error();
  }
  auto start = [&](const std::string& claim) {
    return rpc("start_pairing",
               {{"p_claim_token_hash", hash_of(claim)}, {"p_device_name", "Mac"}, {"p_platform", "macos"}});
  };
  // This is the 100,000th open code and still fits; the next one is refused.
  EXPECT_EQ(start("the last one").status, 200);
  Reply refused = start("one too many");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json().value("message", ""), "pairing_busy");
  // Ten minutes are exactly the 600,000 ms given to the inserted rows, so a code stops counting at
  // the very moment it expires.
  advance(std::chrono::minutes(10));
  EXPECT_EQ(start("after they expired").status, 200);
}

}  // namespace
}  // namespace orvanta::devbackend::testing
