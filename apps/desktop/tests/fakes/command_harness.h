/*
 * Gives a remote-command test an agent whose surroundings are faked, and reads back what a command
 * did. A test builds a row with row(), passes it to handle() with the shared loop context, and
 * then looks at the requests the fake backend recorded, the journal database on disk, the tools'
 * call files and the usage events. The members of CommandHarness depend on one another in
 * declaration order: environment and tools come first, then the agent that uses them, then the
 * backend, and last the context, which needs the agent and the backend's address. Effects that
 * arrive on other threads are awaited with eventually().
 */
#pragma once
// An agent wired for remote-command tests: the real journal in its data directory, the fake backend, the
// recording macOS tools first on PATH (pmset through the paths table), captured log lines and usage events.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/timefmt.h"
#include "cloud/analytics.h"
#include "commands/command_loop.h"
#include "commands/keep_awake.h"
#include "fake_backend.h"
#include "fakes/fake_tools.h"
#include "fixture.h"

namespace orvanta::testing {

using nlohmann::json;

// Usage events in the order they were recorded.
struct UsageLog {
  // The observer holds its own copies of these two pointers, so the mutex and the list outlive
  // this object for as long as the callback exists.
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::pair<std::string, json>>> events =
      std::make_shared<std::vector<std::pair<std::string, json>>>();
  UsageLog() {
    analytics::set_usage_observer([m = mutex, e = events](const std::string& name, const json& props) {
      std::lock_guard lock(*m);
      e->emplace_back(name, props);
    });
  }
  // An empty function replaces the observer, so later events no longer land in this log.
  ~UsageLog() { analytics::set_usage_observer({}); }
  std::vector<std::pair<std::string, json>> all() const {
    // Returns a copy taken under the lock, so the caller can walk it while other threads go on
    // recording.
    std::lock_guard lock(*mutex);
    return *events;
  }
};

// One row of command_journal as journal() reads it. An SQL NULL in an error column becomes
// nullopt, distinct from an empty text; started and completed say just whether the time stamp is
// set.
struct JournalRow {
  std::string command_id;
  std::string status;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  bool started = false;
  bool completed = false;
};

// Checks the condition about every 5 ms. It is tested before the clock, so it runs at least once
// even with a timeout of zero, and a condition that blocks can overrun the limit.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The back-off cap is 15 poll intervals (300 ms against 20 ms), so growing delays stay visible
// while a failing poll still recovers quickly.
inline commands::Timing fast_timing() {
  using std::chrono::milliseconds;
  commands::Timing t;
  t.poll_interval = milliseconds(20);
  t.backoff_cap = milliseconds(300);
  t.lock_sleep_pause = milliseconds(20);
  t.rpc_timeout = milliseconds(3000);
  return t;
}

// Throws on failure because it runs inside a member initializer, where there is no store to return
// and a fatal gtest assertion cannot be used.
inline journal::Store open_store(const AppHandle& app) {
  auto store = journal::Store::open(app);
  if (!store) throw std::runtime_error(store.error());
  return std::move(*store);
}

struct CommandHarness {
  ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", std::nullopt};  // notifications fall back to a log line
  ScopedEnv no_runtime{"XDG_RUNTIME_DIR", std::nullopt};
  FakeTools tools;
  // The callback reads tools, so tools has to stay declared above agent.
  TestAgent agent{true, [this](testing::ServicesConfig& c, const std::filesystem::path&) {
                    c.paths.pmset = tools.tool("pmset").string();
                    // The private frameworks' stand-ins: locking and media succeed as on a Mac.
                    c.paths.login_framework = c.paths.media_remote_framework = ORVANTA_FAKE_FRAMEWORKS;
                  }};
  FakeBackend backend;
  LogCapture logs;
  UsageLog usage;
  // Opens the journal of the agent above and copies in the backend's URL, so it must come after
  // both; being last, it is also destroyed first.
  commands::LoopContext ctx{
      agent.app, {backend.url(), "anon-key"}, "device-token-1", open_store(agent.app), fast_timing()};

  // With these defaults there is nothing to fetch, a completion is accepted with an empty body,
  // and a cancel request is answered true. A test overrides them per path.
  CommandHarness() {
    backend.set_default(rpc_path("fetch_commands"), {200, "[]"});
    backend.set_default(rpc_path("complete_command"), {200, ""});
    backend.set_default(rpc_path("cancel_command"), {200, "true"});
  }
  // The destructor body runs before the members go, so the agent and the fake tools still exist
  // here.
  ~CommandHarness() { stop_keep_awake(agent.app); }

  // Counts from the app's clock, not the system's, so the expiry agrees with the time the agent
  // sees. A negative duration gives a command that has already expired.
  std::string expires_in(std::chrono::seconds from_now) const {
    return timefmt::rfc3339_millis(agent.app->clock().wall() + from_now);
  }
  // Without a nonce, id "a" gets "nonce-a". Pass one explicitly to give two commands the same
  // nonce. The row expires 60 seconds from now.
  json row_json(const std::string& id, const std::string& action, json payload = json::object(),
                std::optional<std::string> nonce = std::nullopt) const {
    return {{"id", id},
            {"action", action},
            {"payload", std::move(payload)},
            {"nonce", nonce.value_or("nonce-" + id)},
            {"expires_at", expires_in(std::chrono::seconds(60))}};
  }
  // Goes through JSON text and the agent's own parser, so the row has the form a fetched one would
  // have. The parser must keep the row, since front() needs a non-empty list.
  commands::CommandRow row(const std::string& id, const std::string& action, json payload = json::object(),
                           std::optional<std::string> nonce = std::nullopt) const {
    return commands::parse_rows(json::array({row_json(id, action, std::move(payload), nonce)}).dump())
        .value()
        .front();
  }
  void handle(const commands::CommandRow& r) { commands::handle_row(ctx, r); }

  // complete_command bodies in the order received.
  std::vector<json> completions() const {
    std::vector<json> out;
    for (const auto& r : backend.requests(rpc_path("complete_command"))) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> cancel_requests() const {
    // A JSON object without p_command_id adds an empty string, so the request still counts.
    std::vector<std::string> ids;
    for (const auto& r : backend.requests(rpc_path("cancel_command")))
      ids.push_back(r.json().value("p_command_id", ""));
    return ids;
  }

  // Looks the row up through a read-only connection of its own, so it sees what has been committed
  // to the file and not what the store holds in memory. No row gives nullopt.
  std::optional<JournalRow> journal(const std::string& nonce) const {
    sqlite3* db = nullptr;
    sqlite3_open_v2((agent.data_dir() / "journal.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT command_id, status, error_code, error_message, started_at IS NOT NULL, "
                       "completed_at IS NOT NULL FROM command_journal WHERE nonce = ?1",
                       -1, &st, nullptr);
    sqlite3_bind_text(st, 1, nonce.c_str(), -1, SQLITE_TRANSIENT);
    std::optional<JournalRow> out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int col) -> std::optional<std::string> {
        auto p = sqlite3_column_text(st, col);
        return p ? std::optional<std::string>(reinterpret_cast<const char*>(p)) : std::nullopt;
      };
      // The first two columns are dereferenced directly, so command_id and status must not be
      // NULL.
      out = JournalRow{*text(0),
                       *text(1),
                       text(2),
                       text(3),
                       sqlite3_column_int(st, 4) != 0,
                       sqlite3_column_int(st, 5) != 0};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  std::optional<PendingAction> pending() const { return agent.app->state().pending.get(); }
};

}  // namespace orvanta::testing
