// The command loop: batches from the fake backend through the real journal to the write-back.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "app/notifications.h"
#include "base/timefmt.h"
#include "commands/command_loop.h"
#include "commands/pending.h"
#include "fakes/command_harness.h"

namespace orvanta::testing {
namespace {

using namespace std::chrono_literals;

class CommandsTest : public ::testing::Test, public CommandHarness {
 protected:
  void serve_batch(const json& rows) { backend.push(rpc_path("fetch_commands"), {200, rows.dump()}); }
  std::chrono::milliseconds cycle() {
    uint32_t failures = 0;
    return commands::poll_cycle(ctx, failures);
  }
};

TEST_F(CommandsTest, TwoRowsWithOneNonceInOneBatchRunOnce) {
  serve_batch(json::array({row_json("c1", "volume_up", {}, "n1"), row_json("c2", "volume_up", {}, "n1")}));
  cycle();

  EXPECT_EQ(tools.calls("osascript").size(), 1u);
  auto done = completions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0], json({{"p_device_token", "device-token-1"},
                           {"p_command_id", "c1"},
                           {"p_status", "succeeded"},
                           {"p_error", nullptr}}));
  EXPECT_EQ(done[1]["p_command_id"], "c2");
  EXPECT_EQ(done[1]["p_error"], "nonce_replay");
  EXPECT_EQ(journal("n1")->command_id, "c1");
  EXPECT_EQ(journal("n1")->status, "succeeded");
  EXPECT_TRUE(logs.contains("commands: refusing volume_up (c2) — nonce already seen (replay)"));
  // The request went out in the documented form: ordered members, key headers, one slash before the path.
  auto poll = backend.requests(rpc_path("fetch_commands")).at(0);
  EXPECT_EQ(poll.body, R"({"p_device_token":"device-token-1"})");
  EXPECT_EQ(poll.header("Authorization"), "Bearer anon-key");
}

TEST_F(CommandsTest, ExpiryAllowsThirtySecondsOfSkew) {
  struct Case {
    std::string expires_at;
    bool runs;
  } cases[] = {{expires_in(-31s), false},
               {expires_in(-30s), true},
               {expires_in(3600s), true},
               {"tomorrow", true},
               {"9999-12-31T23:59:59Z", true},
               // Long past, also where the clock's own unit cannot reach or would overflow a difference.
               {"1999-12-31T23:59:59Z", false},
               {"1700-06-01T00:00:00Z", false},
               {"1600-01-01T00:00:00.5Z", false},
               {"0000-01-01T00:00:00Z", false}};
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "c" + std::to_string(++n);
    auto r = row_json(id, "keep_awake_stop");
    r["expires_at"] = c.expires_at;
    serve_batch(json::array({r}));
    cycle();
    auto row = journal("nonce-" + id);
    ASSERT_TRUE(row) << c.expires_at;
    EXPECT_EQ(row->status, c.runs ? "succeeded" : "failed") << c.expires_at;
    EXPECT_EQ(row->error_code, c.runs ? std::nullopt : std::optional<std::string>("expired"));
    EXPECT_EQ(completions().back()["p_error"], c.runs ? json(nullptr) : json("expired")) << c.expires_at;
  }
  EXPECT_TRUE(
      logs.contains("commands: unparseable expires_at \"tomorrow\": not an RFC 3339 date-time — skipping "
                    "local expiry check"));
  EXPECT_TRUE(logs.contains("commands: refusing keep_awake_stop (c1) — expired at " + expires_in(-31s) +
                            " (past local skew window)"));
}

// Whole seconds between a parsed date and now, truncated toward zero, for any year.
TEST(ExpiresAtParse, WholeSecondsSinceTruncateTowardZero) {
  using namespace std::chrono;
  auto now = sys_days{2026y / 12 / 15} + 9h;
  struct Case {
    const char* at;
    system_clock::duration after;
    seconds since;
  } cases[] = {
      {"2026-12-15T08:59:29Z", 0s, 31s},
      {"2026-12-15T08:59:29.5Z", 0s, 30s},
      {"2026-12-15T09:00:00.5Z", 0s, 0s},
      {"2026-12-15T09:00:01.5Z", 0s, -1s},
      {"2026-12-15T08:59:59.75Z", 500ms, 0s},
      {"2026-12-15T08:59:58.75Z", 500ms, 1s},
      {"0000-01-01T00:00:00Z", 0s, duration_cast<seconds>(now - sys_days{0y / 1 / 1})},
  };
  for (const auto& c : cases) {
    auto at = timefmt::parse_rfc3339_instant(c.at);
    ASSERT_TRUE(at) << c.at;
    EXPECT_EQ(timefmt::whole_seconds_since(*at, now + c.after), c.since) << c.at;
  }
}

// Dates the clock cannot hold (nanoseconds since 1970 in 64 bits) are unreadable instead of overflowing.
TEST(ExpiresAtParse, ADateReadsExactlyOrNotAtAll) {
  using namespace std::chrono;
  constexpr auto earliest = ceil<seconds>(system_clock::duration::min());
  constexpr auto latest = floor<seconds>(system_clock::duration::max()) - 1s;
  struct Case {
    const char* text;
    seconds since_epoch;
  } cases[] = {
      {"0970-01-01T00:00:00Z", sys_days{year{970} / 1 / 1}.time_since_epoch()},
      {"1677-09-21T00:12:43Z", sys_days{year{1677} / 9 / 21}.time_since_epoch() + 12min + 43s},
      {"1677-09-21T00:12:44Z", sys_days{year{1677} / 9 / 21}.time_since_epoch() + 12min + 44s},
      {"2025-03-01T10:00:30Z", sys_days{year{2025} / 3 / 1}.time_since_epoch() + 10h + 30s},
      {"2262-04-11T23:47:15Z", sys_days{year{2262} / 4 / 11}.time_since_epoch() + 23h + 47min + 15s},
      {"2262-04-11T23:47:16Z", sys_days{year{2262} / 4 / 11}.time_since_epoch() + 23h + 47min + 16s},
      {"9999-12-31T23:59:59-00:01", sys_days{year{9999} / 12 / 31}.time_since_epoch() + 24h + 59s},
  };
  for (const auto& c : cases) {
    auto parsed = timefmt::parse_rfc3339(c.text);
    if (c.since_epoch < earliest || c.since_epoch > latest) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(parsed->time_since_epoch(), duration_cast<system_clock::duration>(c.since_epoch)) << c.text;
    }
  }
}

TEST_F(CommandsTest, LocalSwitchRefusesWithoutJournalling) {
  agent.state().remote_enabled.set(false);
  serve_batch(json::array({row_json("c1", "volume_up")}));
  cycle();
  EXPECT_EQ(completions().at(0)["p_error"], "remote_disabled");
  EXPECT_FALSE(journal("nonce-c1"));
  EXPECT_TRUE(tools.calls("osascript").empty());
  EXPECT_TRUE(logs.contains("commands: refusing volume_up (c1) — remote commands disabled locally"));

  // The nonce was never spent: the same command runs once the switch is back on.
  agent.state().remote_enabled.set(true);
  serve_batch(json::array({row_json("c1", "volume_up")}));
  cycle();
  EXPECT_EQ(completions().at(1)["p_status"], "succeeded");
  EXPECT_EQ(tools.calls("osascript").size(), 1u);
}

TEST_F(CommandsTest, FailuresAreSplitIntoJournalCodeAndMessage) {
  tools.set_exit("osascript", 1);
  ScopedEnv media_fails("ORVANTA_FAKE_MEDIA_FAILS", "1");
  struct Case {
    std::string action;
    json payload;
    std::string error;
    std::string code;
    std::optional<std::string> message;
  } cases[] = {
      {"reboot", json::object(), "unsupported action: reboot", "unsupported action", "reboot"},
      {"volume_down", json::object(), "osascript exited exit status: 1", "osascript exited exit status", "1"},
      {"media_play_pause", json::object(), "media_play_pause: MediaRemote send returned false",
       "media_play_pause", "MediaRemote send returned false"},
      {"Lock", json::object(), "unsupported action: Lock", "unsupported action", "Lock"},
      {"cancel_pending_lock", json::object(), "no_pending_action", "no_pending_action", std::nullopt},
  };
  for (const auto& c : cases) {
    handle(row(c.action, c.action, c.payload));
    auto r = journal("nonce-" + c.action);
    ASSERT_TRUE(r) << c.action;
    EXPECT_EQ(r->status, "failed") << c.action;
    EXPECT_EQ(r->error_code, c.code) << c.action;
    EXPECT_EQ(r->error_message, c.message) << c.action;
    EXPECT_TRUE(r->completed) << c.action;
    EXPECT_EQ(completions().back()["p_error"], c.error) << c.action;
    EXPECT_EQ(completions().back()["p_status"], "failed") << c.action;
    EXPECT_TRUE(logs.contains("commands: " + c.action + " (" + c.action + ") failed: " + c.error));
  }
  auto lid = row("lid", "keep_awake_start", {{"lid_closed", true}});
  handle(lid);
  EXPECT_EQ(journal("nonce-lid")->error_code, "lid_helper");
  EXPECT_FALSE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
}

TEST_F(CommandsTest, VolumeAndMuteRunOsascriptWithTheirScripts) {
  for (const char* action : {"volume_up", "volume_down", "mute_toggle"}) handle(row(action, action));
  auto calls = tools.calls("osascript");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0], (std::vector<std::string>{
                          "-e", "set volume output volume ((output volume of (get volume settings)) + 10)"}));
  EXPECT_EQ(calls[1][1], "set volume output volume ((output volume of (get volume settings)) - 10)");
  EXPECT_EQ(calls[2][1], "set volume output muted (not (output muted of (get volume settings)))");
  tools.remove("osascript");
  handle(row("gone", "volume_up"));
  EXPECT_EQ(journal("nonce-gone")->error_code, "osascript spawn");
}

TEST_F(CommandsTest, DelayIsUsedOnlyWhenItIsAPositiveInteger) {
  struct Case {
    const char* name;
    json payload;
    std::optional<std::chrono::seconds> pending_for;
  } cases[] = {
      {"zero", {{"delay_secs", 0}}, std::nullopt},
      {"absent", json::object(), std::nullopt},
      {"negative", {{"delay_secs", -5}}, std::nullopt},
      {"fraction", {{"delay_secs", 2.5}}, std::nullopt},
      {"text", {{"delay_secs", "60"}}, std::nullopt},
      {"not-an-object", json::array({5}), std::nullopt},
      {"five", {{"delay_secs", 5}}, 5s},
      {"huge", {{"delay_secs", 200000}}, 86400s},
  };
  for (const auto& c : cases) {
    agent.state().pending.set(std::nullopt);
    size_t written = completions().size();
    handle(row(c.name, "lock", c.payload));
    auto p = pending();
    if (c.pending_for) {
      ASSERT_TRUE(p) << c.name;
      EXPECT_EQ(p->fire_at - agent.app->clock().mono(), *c.pending_for) << c.name;
      EXPECT_EQ(completions().size(), written) << c.name;  // answered when it fires or is cancelled
      EXPECT_EQ(journal(std::string("nonce-") + c.name)->status, "received") << c.name;
    } else {
      EXPECT_FALSE(p) << c.name;
      EXPECT_EQ(completions().back()["p_command_id"], c.name);
      EXPECT_EQ(journal(std::string("nonce-") + c.name)->status, "succeeded") << c.name;
    }
  }
  // A delay on an action that cannot wait runs it at once; the usage event still says it was delayed.
  handle(row("vol", "volume_up", {{"delay_secs", 5}}));
  EXPECT_EQ(journal("nonce-vol")->status, "succeeded");
  auto events = usage.all();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "command_executed");
  EXPECT_EQ(events.back().second, json({{"action", "volume_up"}, {"delayed", true}, {"success", true}}));
}

TEST_F(CommandsTest, KeepAwakeDurationIsReadLeniently) {
  struct Case {
    const char* name;
    json payload;
    std::string secs;
  } cases[] = {
      {"absent", json::object(), "300"},
      {"text", {{"duration_secs", "60"}}, "300"},
      {"zero", {{"duration_secs", 0}}, "1"},
      {"fraction", {{"duration_secs", 2.5}}, "300"},
      {"negative", {{"duration_secs", -1}}, "300"},
      {"huge", {{"duration_secs", 200000}}, "86400"},
  };
  size_t started = 0;
  for (const auto& c : cases) {
    handle(row(c.name, "keep_awake_start", c.payload));
    EXPECT_EQ(journal(std::string("nonce-") + c.name)->status, "succeeded") << c.name;
    ++started;  // caffeinate records its arguments shortly after it is spawned
    ASSERT_TRUE(eventually([&] { return tools.calls("caffeinate").size() == started; })) << c.name;
    EXPECT_EQ(tools.calls("caffeinate").back().back(), c.secs) << c.name;
  }
  handle(row("stop", "keep_awake_stop"));
  EXPECT_FALSE(agent.state().keep_awake.with([](std::optional<KeepAwake>& s) { return s.has_value(); }));
}

TEST_F(CommandsTest, NotificationTakesDefaultsForMissingOrMistypedTexts) {
  handle(row("n1", "send_notification", {{"body", 42}}));
  handle(row("n2", "send_notification", {{"title", "Backup"}, {"body", "done"}}));
  handle(
      row("n3", "send_notification", {{"title", std::string(300, 'T')}, {"body", std::string(5000, 'b')}}));
  using Banner = TestServices::Banner;
  auto banners = agent.services->banners();
  ASSERT_EQ(banners.size(), 3u);
  EXPECT_EQ(banners[0], (Banner{"Orvanta", ""}));
  EXPECT_EQ(banners[1], (Banner{"Backup", "done"}));
  // A banner shows a line or two: long texts are cut, and say so.
  EXPECT_EQ(banners[2].title, std::string(253, 'T') + "\xE2\x80\xA6");
  EXPECT_EQ(banners[2].body.size(), notifications::imp::kMaxBodyBytes);
  EXPECT_EQ(journal("nonce-n1")->status, "succeeded");
}

TEST_F(CommandsTest, AMalformedRowDropsTheWholeBatch) {
  auto broken = row_json("c2", "volume_up");
  broken.erase("nonce");
  std::string body = json::array({row_json("c1", "volume_up"), broken}).dump();
  backend.push(rpc_path("fetch_commands"), {200, body});
  uint32_t failures = 0;
  commands::poll_cycle(ctx, failures);
  EXPECT_EQ(failures, 1u);
  EXPECT_TRUE(logs.contains("commands: poll error: parse rows: missing field `nonce` (body: " + body + ")"));
  EXPECT_TRUE(completions().empty());
  EXPECT_FALSE(journal("nonce-c1"));
}

TEST_F(CommandsTest, ADeeplyNestedPayloadIsTakenWithoutRecursion) {
  // Far deeper than a stack could follow level by level, and still within the body size limit.
  constexpr size_t kDepth = 200'000;
  auto r = row_json("c1", "volume_up");
  r["payload"] = "PAYLOAD";
  std::string body = json::array({r}).dump();
  body.replace(body.find("\"PAYLOAD\""), 9, std::string(kDepth, '[') + std::string(kDepth, ']'));
  backend.push(rpc_path("fetch_commands"), {200, body});
  cycle();
  ASSERT_TRUE(journal("nonce-c1"));
  EXPECT_EQ(journal("nonce-c1")->status, "succeeded");
}

TEST_F(CommandsTest, PollBacksOffAndRecovers) {
  auto t = commands::Timing{};
  std::vector<std::chrono::milliseconds> waits;
  for (uint32_t n = 0; n <= 7; ++n) waits.push_back(commands::poll_wait(n, t));
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{2s, 2s, 4s, 8s, 16s, 30s, 30s, 30s}));

  backend.set_default(rpc_path("fetch_commands"), {500, "boom"});
  uint32_t failures = UINT32_MAX - 1;
  commands::poll_cycle(ctx, failures);
  commands::poll_cycle(ctx, failures);
  EXPECT_EQ(failures, UINT32_MAX);  // saturates
  EXPECT_TRUE(logs.contains("commands: poll error: HTTP 500: boom"));
  backend.set_default(rpc_path("fetch_commands"), {200, "[]"});
  EXPECT_EQ(commands::poll_cycle(ctx, failures), ctx.timing.poll_interval);
  EXPECT_EQ(failures, 0u);
}

TEST_F(CommandsTest, TrailingSlashesOfTheBaseUrlAreDropped) {
  ctx.config.base_url = backend.url() + "//";
  cycle();
  EXPECT_EQ(backend.count(rpc_path("fetch_commands")), 1u);
}

// The loop as its thread runs it.
class CommandLoopTest : public CommandsTest {
 protected:
  std::thread start(wake::Receiver receiver) {
    pairing::PairingRecord record;
    record.device_token = "device-token-1";
    return std::thread([app = agent.app, config = ctx.config, record, r = std::move(receiver)]() mutable {
      commands::run_command_loop(app, config, record, std::move(r), fast_timing());
    });
  }
};

TEST_F(CommandLoopTest, HaltsWithoutAJournalBeforeAnyRequest) {
  TestAgent broken;
  std::filesystem::create_directories(broken.data_dir().parent_path());
  std::ofstream(broken.data_dir()) << "a file where the data directory belongs";
  auto [sender, receiver] = wake::channel();
  pairing::PairingRecord record;
  commands::run_command_loop(broken.app, ctx.config, record, std::move(receiver), fast_timing());
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      lines[0],
      "commands: command journal unavailable: File exists (os error 17). Halting command loop — refusing "
      "to execute without replay protection.");
  EXPECT_TRUE(backend.requests().empty());
}

TEST_F(CommandLoopTest, StartUpReconcilesThenPollsUntilTheChannelCloses) {
  ctx.store.record_received("left-received", "a", "lock").value();
  ctx.store.record_received("left-running", "b", "sleep").value();
  ctx.store.mark_running("left-running").value();
  auto [sender, receiver] = wake::channel();
  auto loop = start(std::move(receiver));
  ASSERT_TRUE(backend.wait_for(rpc_path("fetch_commands"), 2));  // keeps polling on its interval
  { auto gone = std::move(sender); }
  loop.join();
  EXPECT_TRUE(logs.contains("commands: reconciled 2 interrupted command(s) on startup"));
  for (const char* nonce : {"left-received", "left-running"}) {
    EXPECT_EQ(journal(nonce)->status, "interrupted");
    EXPECT_TRUE(journal(nonce)->completed);
  }
}

TEST_F(CommandLoopTest, TenQueuedWakesCauseOneExtraPoll) {
  ctx.timing.poll_interval = 60s;  // only wakes make it poll again within the test
  std::promise<void> release;
  auto released = release.get_future().share();
  auto polls = std::make_shared<std::atomic<int>>(0);
  backend.set_handler(rpc_path("fetch_commands"), [polls, released](const RecordedRequest&) {
    if (++*polls == 1) released.wait();  // holds the first poll until the wakes are queued
    return FakeAnswer{200, "[]"};
  });
  auto [sender, receiver] = wake::channel();
  pairing::PairingRecord record;
  record.device_token = "device-token-1";
  auto timing = ctx.timing;
  std::thread loop([app = agent.app, config = ctx.config, record, timing, r = std::move(receiver)]() mutable {
    commands::run_command_loop(app, config, record, std::move(r), timing, {.min_poll_gap = 10ms});
  });
  ASSERT_TRUE(backend.wait_for(rpc_path("fetch_commands"), 1));
  for (int i = 0; i < 10; ++i) sender.send();
  release.set_value();
  ASSERT_TRUE(backend.wait_for(rpc_path("fetch_commands"), 2));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(backend.count(rpc_path("fetch_commands")), 2u);
  { auto gone = std::move(sender); }
  loop.join();
}

}  // namespace
}  // namespace orvanta::testing
