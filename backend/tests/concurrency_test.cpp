// Real concurrent connections on one database: agents polling the same device while completing, owners racing
// to claim one code, and claims racing past the refusal limits.
#include <barrier>
#include <chrono>
#include <latch>
#include <map>
#include <mutex>
#include <thread>

#include "fixture.h"

namespace orvanta::backend::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Adds connections of the caller's own: the fixture holds a single Conn, and a thread that races
// needs a separate session on the same db_name.
class Concurrency : public PgTest {
 protected:
  Conn connect() {
    auto c = shared_server().connect(db_name);
    if (!c) throw std::runtime_error(c.error());
    return std::move(*c);
  }
};

// Two agents with the same token poll and complete at once. A poll that begins after a completion has
// returned never carries that command; and no poll ever touches a command that is no longer queued (a guard
// installed for the test turns such a hand-out into an error).
TEST_F(Concurrency, PollsNeverHandOutACompletedCommand) {
  // Installed before the first command is queued, so no update escapes it. Raising in a
  // before-update trigger aborts the statement, so the offending poll answers with an error status
  // instead of rows, and the agent loop records its body.
  ASSERT_TRUE(db().script(R"sql(
    create function public.test_guard_hand_outs() returns trigger language plpgsql as $$
    begin
      if new.hand_outs <> old.hand_outs and old.status <> 'queued' then
        raise exception 'command % handed out while %', old.id, old.status;
      end if;
      return new;
    end $$;
    create trigger test_guard_hand_outs before update on public.commands
      for each row execute function public.test_guard_hand_outs();
  )sql")
                  .has_value());
  const std::string alice = new_owner();
  Paired mac = pair(alice);
  constexpr int kCommands = 150;
  for (int i = 0; i < kCommands; ++i) queue(alice, mac.device_id, "volume_up");

  struct Poll {
    Clock::time_point started;
    std::vector<std::string> ids;
  };
  // Guards `completed` and `errors`, which both agents write. The Poll vectors need no lock: each
  // belongs to one thread and is read after the joins.
  std::mutex mu;
  std::map<std::string, Clock::time_point> completed;  // when the first completion of each command returned
  std::vector<std::string> errors;
  auto agent = [&](int who, std::vector<Poll>& polls) {
    Conn c = connect();
    // A bound rather than a target: the normal way out is an empty poll. If commands never left
    // the queue, the loop would still end and the checks below would report them.
    for (int round = 0; round < 1000; ++round) {
      // Taken before the request is sent, so `started` is never later than the moment the server
      // begins the poll. A poll overlapping a completion is thus not counted as late.
      auto started = Clock::now();
      Reply r = rpc(c, Caller::anon(), "fetch_commands", {{"p_device_token", mac.token}});
      if (r.status != 200) {
        std::lock_guard lock(mu);
        errors.push_back(r.body);
        return;
      }
      Poll poll{started, {}};
      for (const Json& row : r.json()) poll.ids.push_back(row.at("id"));
      polls.push_back(poll);
      if (poll.ids.empty()) return;  // everything is final
      // The two agents complete from opposite ends of the batch, so each also receives what the other
      // completes.
      for (int k = 0; k < 3 && k < static_cast<int>(poll.ids.size()); ++k) {
        // With ten ids, agent 0 completes indexes 0, 1, 2 and agent 1 completes 9, 8, 7. Near the
        // end of the queue the two ranges meet, and both agents may complete the same command with
        // different outcomes.
        const std::string& id = who == 0 ? poll.ids[k] : poll.ids[poll.ids.size() - 1 - k];
        Reply done = rpc(c, Caller::anon(), "complete_command",
                         {{"p_device_token", mac.token},
                          {"p_command_id", id},
                          {"p_status", who == 0 ? "succeeded" : "failed"},
                          {"p_error", who == 0 ? Json(nullptr) : Json("second agent")}});
        // Read before waiting for the mutex; otherwise time spent blocked would push the
        // completion later and could hide a late hand-out.
        auto returned = Clock::now();
        std::lock_guard lock(mu);
        // The second completion of a command has to answer 204 as well, since losing that race is
        // no error for an agent.
        if (done.status != 204) errors.push_back(done.body);
        // try_emplace leaves an existing entry alone, so a repeated completion doesn't replace the
        // time already noted.
        completed.try_emplace(id, returned);
      }
    }
  };
  std::vector<Poll> first, second;
  std::thread a(agent, 0, std::ref(first)), b(agent, 1, std::ref(second));
  a.join();
  b.join();

  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(completed.size(), static_cast<size_t>(kCommands));
  int late = 0;
  for (const auto* polls : {&first, &second})
    for (const Poll& p : *polls)
      for (const std::string& id : p.ids)
        if (auto it = completed.find(id); it != completed.end() && p.started > it->second) ++late;
  EXPECT_EQ(late, 0) << "polls that began after a completion and still carried its command";
  // rows() turns an empty result into [], so this holds when no command is left outside the two
  // final states.
  EXPECT_EQ(rows("select status, count(*) from public.commands where status not in ('succeeded', 'failed') "
                 "group by status"),
            Json::array());
  EXPECT_EQ(fetch(mac.token), Json::array());
}

// The barrier is used twice per round: once to release the claims together, and again so that no
// check is sent until all four claims have returned.
TEST_F(Concurrency, ClaimAndCollectRacesHaveExactlyOneWinner) {
  constexpr int kRounds = 12;
  constexpr int kRacers = 4;
  for (int round = 0; round < kRounds; ++round) {
    const std::string hash = devbackend::sha256_hex(fmt::format("claim-{}", round));
    Reply code = anon("start_pairing", {{"p_claim_token_hash", hash},
                                        {"p_device_name", fmt::format("Mac {}", round)},
                                        {"p_platform", "macos"}});
    ASSERT_EQ(code.status, 200) << code.body;
    // Owners are made here, on the fixture's connection, before the threads exist; the racers then
    // use nothing but their own connections.
    std::vector<std::string> owners;
    for (int i = 0; i < kRacers; ++i) owners.push_back(new_owner());

    // Sized up front so that each racer writes its own slot and the vectors never reallocate while
    // threads run.
    std::vector<Json> claims(kRacers), checks(kRacers);
    std::barrier start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i)
      racers.emplace_back([&, i] {
        Conn c = connect();
        start.arrive_and_wait();
        claims[i] = rpc(c, Caller::owner(owners[i]), "claim_pairing_code", {{"p_code", code.json()}}).json();
        start.arrive_and_wait();
        checks[i] =
            rpc(c, Caller::anon(), "check_pairing", {{"p_code", code.json()}, {"p_claim_token_hash", hash}})
                .json();
      });
    for (auto& t : racers) t.join();

    std::vector<std::string> winners;
    for (int i = 0; i < kRacers; ++i) {
      if (claims[i].at("device_id").is_string())
        winners.push_back(claims[i]["device_id"]);
      else
        EXPECT_EQ(claims[i].at("error"), "already_claimed") << claims[i];
    }
    // Has to stop the test on failure, because winners[0] is read below.
    ASSERT_EQ(winners.size(), 1u) << "round " << round;
    // Counts rows over all four checks. One check returning the row and three returning [] gives
    // 1; a token handed out twice would give 2.
    int tokens = 0;
    for (const Json& rows : checks) {
      ASSERT_TRUE(rows.is_array()) << rows;
      tokens += static_cast<int>(rows.size());
      if (!rows.empty()) {
        EXPECT_EQ(rows[0].at("device_id"), winners[0]);
      }
    }
    EXPECT_EQ(tokens, 1) << "round " << round;
    // The name carries the round number, so the count covers this round's device alone: losing
    // claims must not have left a row behind.
    EXPECT_EQ(
        rows("select count(*) as n from public.devices where name = $1", {fmt::format("Mac {}", round)}),
        Json::array({{{"n", 1}}}));
  }
}

// Claims made all at once, each on a connection of its own, with codes no pairing has: however they
// interleave, no more refusals are recorded than the limits allow, and every claim past them is
// "too_many_attempts".
struct ClaimRace {
  std::vector<std::string> owners;  // one claim per entry, by that owner
  std::map<std::string, int> answers;
};

class ClaimLimits : public Concurrency {
 protected:
  // The server takes about a hundred connections; past sixty, each connection makes several claims in turn.
  static constexpr size_t kConnections = 60;

  void race(ClaimRace& r) {
    const size_t n = r.owners.size(), threads = std::min(n, kConnections);
    std::vector<Conn> conns;
    for (size_t i = 0; i < threads; ++i) conns.push_back(connect());
    std::vector<std::string> answers(n);
    std::barrier start(static_cast<std::ptrdiff_t>(threads));
    std::vector<std::thread> claims;
    for (size_t t = 0; t < threads; ++t)
      claims.emplace_back([&, t] {
        start.arrive_and_wait();
        for (size_t i = t; i < n; i += threads) {
          Json a = rpc(conns[t], Caller::owner(r.owners[i]), "claim_pairing_code",
                       {{"p_code", fmt::format("guess-{}", i)}})
                       .json();
          answers[i] = a.is_object() && a.contains("error") ? a["error"].dump() : a.dump();
        }
      });
    for (auto& t : claims) t.join();
    for (const std::string& a : answers) ++r.answers[a];
  }

  Json failures_by_owner() {
    return rows(
        "select owner_id::text as owner, count(*) as n from orvanta.claim_failures group by owner_id "
        "order by n desc");
  }
};

TEST_F(ClaimLimits, SixtyClaimsOfOneOwnerAtOnceRecordTen) {
  ClaimRace r{.owners = std::vector<std::string>(60, new_owner())};
  race(r);
  EXPECT_EQ(r.answers, (std::map<std::string, int>{{"\"unknown_code\"", 10}, {"\"too_many_attempts\"", 50}}));
  EXPECT_EQ(failures_by_owner(), Json::array({{{"owner", r.owners[0]}, {"n", 10}}}));
}

TEST_F(ClaimLimits, ManyOwnersAtOnceRecordAHundredInAll) {
  constexpr int kOwners = 12;
  std::vector<std::string> owners;
  for (int i = 0; i < kOwners; ++i) owners.push_back(new_owner());
  ClaimRace r;
  for (int claim = 0; claim < 10; ++claim) r.owners.insert(r.owners.end(), owners.begin(), owners.end());
  race(r);
  EXPECT_EQ(r.answers,
            (std::map<std::string, int>{{"\"unknown_code\"", 100}, {"\"too_many_attempts\"", 20}}));
  EXPECT_EQ(rows("select count(*) as n from orvanta.claim_failures"), Json::array({{{"n", 100}}}));
  EXPECT_LE(failures_by_owner().at(0).at("n").get<int>(), 10);
}

}  // namespace
}  // namespace orvanta::backend::testing
