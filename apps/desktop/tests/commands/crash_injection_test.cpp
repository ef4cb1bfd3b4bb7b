// Crash injection of the remote-command path. The real command loop runs in the reliability driver against
// a backend that hands out every open command at each poll until it is answered. The driver is killed with
// SIGKILL and started again, many times: after a random delay, or aimed at a poll, at the journal insert of a
// command just handed out, at an action under way or at a write-back (which is then lost). Recording fakes of
// osascript and caffeinate log every execution and the command it belonged to. Afterwards no nonce may have
// run twice, the journal must have opened after every kill, every executed nonce must have exactly one
// journal row, and every command must have been answered once: with its outcome, or with "nonce_replay" when
// it came round again after a kill (at most once).
//
// ORVANTA_LONG_RELIABILITY=1 raises the number of kills; ORVANTA_RELIABILITY_SEED replays a run.
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string_view>

#include "base/timefmt.h"
#include "commands/journal.h"
#include "drivers/driver_process.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::DriverProcess;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::RecordedRequest;
using testing::rpc_path;
using testing::TempDir;

constexpr uint64_t kDurationBase = 1000;  // keep_awake_start's duration_secs is kDurationBase + seq
constexpr size_t kOpenWindow = 3;         // commands open at the backend at any time
constexpr int kPollMs = 5;

struct Command {
  size_t seq = 0;
  std::string id;
  std::string action;
  std::string nonce;
  json payload = json::object();
};

struct Completion {
  std::string status;
  json error;
  size_t incarnation = 0;
};

// The backend's side: commands are made as they are needed, handed out until answered, answered once.
struct CommandBackend {
  std::mutex mutex;
  std::mt19937_64 rng;
  std::vector<Command> commands;
  std::deque<size_t> open;
  std::map<std::string, size_t> by_id;
  std::map<size_t, std::vector<Completion>> completions;
  bool generating = true;
  size_t incarnation = 0;
  std::string expires_at;
  // A kill that the backend itself carries out: when the nth poll of an incarnation arrives, or instead of
  // taking the nth write-back (which is then lost, as if the agent had died just before sending it). Insert
  // is carried out by the test: at the first journal commit after the nth poll that hands out commands.
  enum class KillAt { Nowhere, Poll, WriteBack, Insert };
  KillAt kill_at = KillAt::Nowhere;
  size_t kill_nth = 0;
  size_t seen = 0;
  pid_t victim = 0;  // the running driver; cleared under the mutex before it is reaped
  bool killed = false;
  int journal_watch = -1;     // inotify on the data directory, for KillAt::Insert
  bool insert_armed = false;  // the watch was drained just before the nth hand-out went out

  explicit CommandBackend(uint64_t seed)
      : rng(seed), expires_at(timefmt::rfc3339_millis(std::chrono::system_clock::now() + 1h)) {}

  void add_command() {
    static const char* kActions[] = {"volume_up", "volume_down", "mute_toggle", "keep_awake_start"};
    Command c;
    c.seq = commands.size();
    c.id = "cmd-" + std::to_string(c.seq);
    c.nonce = "nonce-" + std::to_string(c.seq) + "-" + std::to_string(rng() % 1000000);
    c.action = kActions[rng() % 4];
    if (c.action == "keep_awake_start") c.payload = {{"duration_secs", kDurationBase + c.seq}};
    by_id[c.id] = c.seq;
    open.push_back(c.seq);
    commands.push_back(std::move(c));
  }

  // Under the mutex.
  bool kill_here(KillAt here) {
    if (kill_at != here || ++seen != kill_nth || victim <= 0) return false;
    ::kill(victim, SIGKILL);
    killed = true;
    return true;
  }

  FakeAnswer fetch() {
    std::lock_guard lock(mutex);
    if (kill_here(KillAt::Poll)) return {503, ""};
    while (generating && open.size() < kOpenWindow) add_command();
    if (kill_at == KillAt::Insert && !open.empty() && ++seen == kill_nth) {
      drain_watch();  // every commit seen from here on comes after these rows reached the agent
      insert_armed = true;
    }
    json rows = json::array();
    for (size_t seq : open) {
      const Command& c = commands[seq];
      rows.push_back({{"id", c.id},
                      {"action", c.action},
                      {"payload", c.payload},
                      {"nonce", c.nonce},
                      {"expires_at", expires_at}});
    }
    return {200, rows.dump()};
  }

  FakeAnswer complete(const RecordedRequest& req) {
    json body = req.json();
    std::lock_guard lock(mutex);
    auto it = by_id.find(body.value("p_command_id", ""));
    if (it == by_id.end()) return {400, R"({"message":"unknown_command"})"};
    if (kill_here(KillAt::WriteBack)) return {503, ""};
    completions[it->second].push_back(
        {body.value("p_status", ""), body.value("p_error", json()), incarnation});
    open.erase(std::remove(open.begin(), open.end(), it->second), open.end());
    return {200, ""};
  }

  void drain_watch() const {
    alignas(inotify_event) char buffer[4096];
    for (int i = 0; i < 1000 && ::read(journal_watch, buffer, sizeof buffer) > 0; ++i) {
    }
  }

  // A fresh server per incarnation (its threads are joined when it goes), over the same command state.
  std::unique_ptr<FakeBackend> serve() {
    auto fake = std::make_unique<FakeBackend>();
    fake->set_handler(rpc_path("fetch_commands"), [this](const RecordedRequest&) { return fetch(); });
    fake->set_handler(rpc_path("complete_command"), [this](const RecordedRequest& r) { return complete(r); });
    return fake;
  }

  // Arms the backend's kill for the next incarnation (Nowhere disarms it).
  void arm(KillAt at, size_t nth, pid_t pid) {
    std::lock_guard lock(mutex);
    kill_at = at;
    kill_nth = nth;
    seen = 0;
    victim = pid;
    killed = false;
    insert_armed = false;
  }
  bool armed_for_insert() {
    std::lock_guard lock(mutex);
    return insert_armed;
  }
  bool has_killed() {
    std::lock_guard lock(mutex);
    return killed;
  }

  bool all_answered() {
    std::lock_guard lock(mutex);
    return open.empty();
  }
  std::optional<size_t> completion_in(const std::string& id, size_t in) {
    std::lock_guard lock(mutex);
    auto it = by_id.find(id);
    if (it == by_id.end()) return std::nullopt;
    for (const auto& c : completions[it->second])
      if (c.incarnation == in) return it->second;
    return std::nullopt;
  }
};

struct JournalRow {
  std::string command_id;
  std::string action;
  std::string status;
  std::optional<std::string> error_code;
};

// Every row, by nonce, read with a connection of our own; the integrity check runs too. Used on copies only:
// opening a journal that a kill left mid-transaction rolls it back.
std::expected<std::map<std::string, JournalRow>, std::string> read_journal(const std::filesystem::path& db) {
  sqlite3* raw = nullptr;
  if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::string e = raw ? sqlite3_errmsg(raw) : "open failed";
    sqlite3_close(raw);
    return std::unexpected(e);
  }
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> conn(raw, sqlite3_close);
  std::map<std::string, JournalRow> rows;
  std::string integrity;
  auto text = [](sqlite3_stmt* st, int col) -> std::optional<std::string> {
    auto p = sqlite3_column_text(st, col);
    return p ? std::optional<std::string>(reinterpret_cast<const char*>(p)) : std::nullopt;
  };
  for (const char* sql : {"PRAGMA integrity_check",
                          "SELECT nonce, command_id, action, status, error_code FROM command_journal"}) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(raw, sql, -1, &st, nullptr) != SQLITE_OK)
      return std::unexpected(sqlite3_errmsg(raw));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      if (sqlite3_column_count(st) == 1) {
        integrity += text(st, 0).value_or("");
      } else {
        rows[*text(st, 0)] = JournalRow{*text(st, 1), *text(st, 2), *text(st, 3), text(st, 4)};
      }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return std::unexpected(sqlite3_errmsg(raw));
  }
  if (integrity != "ok") return std::unexpected("integrity_check: " + integrity);
  return rows;
}

// One recorded execution of a fake tool, attributed to a command.
struct Execution {
  std::string tool;
  std::optional<size_t> seq;  // none: could not be attributed
  std::string detail;
};

const std::map<std::string, std::string> kScripts = {
    {"volume_up", "-e set volume output volume ((output volume of (get volume settings)) + 10)"},
    {"volume_down", "-e set volume output volume ((output volume of (get volume settings)) - 10)"},
    {"mute_toggle", "-e set volume output muted (not (output muted of (get volume settings)))"},
};

// Text that is a whole unsigned number.
std::optional<uint64_t> whole_number(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "{action} (cmd-{seq})", as the loop names a command in its log lines.
struct Named {
  std::string action;
  size_t seq = 0;
};
std::optional<Named> parse_named(std::string_view s) {
  constexpr std::string_view kOpen = " (cmd-";
  size_t open = s.find(kOpen);
  if (open == std::string_view::npos || !s.ends_with(')')) return std::nullopt;
  auto seq = whole_number(s.substr(open + kOpen.size(), s.size() - open - kOpen.size() - 1));
  if (!seq) return std::nullopt;
  return Named{std::string(s.substr(0, open)), *seq};
}

// The duration of caffeinate's "-dimsu -w {pid} -t {secs}".
std::optional<uint64_t> caffeinate_secs(std::string_view args) {
  constexpr std::string_view kHead = "-dimsu -w ", kTimeout = " -t ";
  size_t t = args.find(kTimeout);
  if (!args.starts_with(kHead) || t == std::string_view::npos ||
      !whole_number(args.substr(kHead.size(), t - kHead.size())))
    return std::nullopt;
  return whole_number(args.substr(t + kTimeout.size()));
}

// The command of a "commands: received {action} (cmd-{seq})" line.
std::optional<Named> received_command(std::string_view line) {
  constexpr std::string_view kReceived = "commands: received ";
  if (!line.starts_with(kReceived)) return std::nullopt;
  return parse_named(line.substr(kReceived.size()));
}

// Which command a recorded execution belongs to: osascript by the command the loop was handling and the
// script of that command's action, caffeinate by its unique duration.
std::optional<size_t> attribute(const std::vector<std::string>& f, const std::vector<Command>& commands) {
  if (f[0] == "osascript") {
    auto named = parse_named(f[1]);
    if (!named || named->seq >= commands.size() || commands[named->seq].action != named->action)
      return std::nullopt;
    auto script = kScripts.find(named->action);
    if (script == kScripts.end() || script->second != f[2]) return std::nullopt;
    return named->seq;
  }
  if (f[0] == "caffeinate") {
    auto secs = caffeinate_secs(f[2]);
    if (!secs || *secs < kDurationBase || *secs - kDurationBase >= commands.size()) return std::nullopt;
    size_t seq = *secs - kDurationBase;
    if (commands[seq].action != "keep_awake_start") return std::nullopt;
    return seq;
  }
  return std::nullopt;
}

std::vector<Execution> read_executions(const std::filesystem::path& file, CommandBackend& backend) {
  std::vector<Execution> out;
  std::lock_guard lock(backend.mutex);
  for (const auto& line : testing::read_lines(file)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, '\t')) fields.push_back(field);
    fields.resize(3);
    out.push_back({fields[0], attribute(fields, backend.commands), line});
  }
  return out;
}

// Where a kill landed, as read afterwards from the incarnation's log, the backend and the journal.
constexpr const char* kAtStartUp = "start-up (journal open, reconcile, first poll)";
constexpr const char* kAtPoll = "poll or wait";
constexpr const char* kAtInsert = "journal insert";
constexpr const char* kBeforeAction = "between journal insert and action";
constexpr const char* kInAction = "during the action";
constexpr const char* kBeforeWriteBack = "after the action, before the write-back";
constexpr const char* kInReplayRefusal = "refusing a replay (write-back)";

std::string kill_phase(const std::vector<std::string>& log, size_t fetches, size_t incarnation,
                       CommandBackend& backend, const std::map<std::string, JournalRow>& before,
                       const std::map<std::string, JournalRow>& after) {
  std::optional<std::string> last;
  for (const auto& line : log)
    if (auto named = received_command(line)) last = "cmd-" + std::to_string(named->seq);
  if (!last) return fetches == 0 ? kAtStartUp : kAtPoll;
  if (backend.completion_in(*last, incarnation)) return kAtPoll;
  std::string nonce;
  {
    std::lock_guard lock(backend.mutex);
    nonce = backend.commands[backend.by_id.at(*last)].nonce;
  }
  if (before.contains(nonce)) return kInReplayRefusal;
  auto row = after.find(nonce);
  if (row == after.end()) return kAtInsert;
  if (row->second.status == "received") return kBeforeAction;
  if (row->second.status == "running") return kInAction;
  return kBeforeWriteBack;
}

struct KillPlan {
  CommandBackend::KillAt at = CommandBackend::KillAt::Nowhere;
  size_t nth = 0;
  bool during_action = false;          // wait for a fake tool to start first
  std::chrono::microseconds delay{0};  // then this long
  std::string name() const {
    if (at == CommandBackend::KillAt::Poll) return "at a poll";
    if (at == CommandBackend::KillAt::WriteBack) return "at a write-back";
    if (at == CommandBackend::KillAt::Insert) return "at a journal insert";
    return during_action ? "once an action started" : "after a random delay";
  }
};

struct Figures {
  size_t kills = 0;
  size_t incarnations = 0;
  size_t journal_opens_checked = 0;
  size_t hot_journals = 0;  // kills in the middle of a journal transaction
  std::map<std::string, size_t> phases;
  std::map<std::string, size_t> plans;
};

struct CrashRun {
  uint64_t seed = testing::reliability_seed();
  std::mt19937_64 rng{seed};
  TempDir dir;
  std::filesystem::path bin = dir.path / "bin";
  std::filesystem::path data = dir.path / "data" / "com.orvanta.desktop";
  std::filesystem::path logs = dir.path / "logs";
  CommandBackend backend{seed ^ 0x9e3779b97f4a7c15ULL};
  testing::ChildSubreaper subreaper;
  Figures figures;
  std::map<std::string, JournalRow> before;  // the journal as the previous kill left it

  CrashRun() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(logs);
    std::filesystem::create_directories(data);
    std::filesystem::permissions(data, std::filesystem::perms::owner_all);
    backend.journal_watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(backend.journal_watch, 0);
    // A rollback-journal commit ends by deleting the hot journal.
    EXPECT_GE(::inotify_add_watch(backend.journal_watch, data.c_str(), IN_DELETE), 0);
    auto fakes = std::filesystem::path(ORVANTA_TEST_FAKES_DIR) / ".." / "drivers" / "fakes";
    for (const char* tool : {"osascript", "caffeinate"}) std::filesystem::copy_file(fakes / tool, bin / tool);
  }

  std::filesystem::path log_of(size_t n) const { return logs / ("driver-" + std::to_string(n) + ".log"); }

  std::expected<DriverProcess, std::string> start(size_t n, const FakeBackend& fake) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    auto env = testing::environment_with(
        {"PATH=" + bin.string() + ":" + path, "HOME=" + (dir.path / "home").string(),
         "ORVANTA_SUPABASE_URL=" + fake.url(), "ORVANTA_SUPABASE_ANON_KEY=anon-key",
         "RELIABILITY_TOOLS=" + bin.string(), "RELIABILITY_LOG=" + log_of(n).string()});
    return DriverProcess::start(
        {ORVANTA_RELIABILITY_DRIVER, "commands", data.string(), std::to_string(kPollMs), "60"}, env,
        log_of(n));
  }

  // The journal as the last kill left it: the database and any hot rollback journal are copied, the product's
  // own open (schema batch included) must succeed on the copy, and the copy is then read. Working on a copy
  // leaves the recovery of an interrupted transaction to the next driver, as after a real crash.
  std::map<std::string, JournalRow> journal_now() {
    auto db = data / journal::kFileName;
    if (!std::filesystem::exists(db)) return {};  // killed before the journal was made
    auto copy = dir.path / "inspect" / journal::kFileName;
    std::filesystem::remove_all(copy.parent_path());
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(db, copy);
    if (auto hot = db.string() + "-journal"; std::filesystem::exists(hot)) {
      std::filesystem::copy_file(hot, copy.string() + "-journal");
      ++figures.hot_journals;
    }
    if (auto opened = journal::Store::open_file(copy); !opened) {
      ADD_FAILURE() << "journal does not open: " << opened.error();
      return {};
    }
    ++figures.journal_opens_checked;
    auto rows = read_journal(copy);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return rows.value_or(std::map<std::string, JournalRow>{});
  }

  // One incarnation, killed as the plan says. False when something went wrong that makes going on pointless.
  bool kill_once(const KillPlan& plan) {
    size_t n = figures.incarnations++;
    {
      std::lock_guard lock(backend.mutex);
      backend.incarnation = n;
    }
    auto fake = backend.serve();
    auto executions_before = file_size(bin / "executions");
    auto driver = start(n, *fake);
    if (!driver) {
      ADD_FAILURE() << driver.error();
      return false;
    }
    backend.arm(plan.at, plan.nth, driver->pid());
    wait_for_moment(plan, *driver, executions_before);
    backend.arm(CommandBackend::KillAt::Nowhere, 0, 0);
    int status = driver->kill_and_reap();
    if (!testing::killed_by_sigkill(status)) {
      ADD_FAILURE() << "driver " << n << " ended otherwise (status " << status << "):\n"
                    << testing::read_text(log_of(n));
      return false;
    }
    EXPECT_TRUE(driver->wait_group_empty(5s)) << "tools of driver " << n << " still running";
    size_t fetches = fake->count(rpc_path("fetch_commands"));
    fake.reset();
    ++figures.kills;
    ++figures.plans[plan.name()];
    size_t opens = figures.journal_opens_checked;
    auto after = journal_now();
    ++figures.phases[kill_phase(testing::read_lines(log_of(n)), fetches, n, backend, before, after)];
    before = std::move(after);
    return !std::filesystem::exists(data / journal::kFileName) || figures.journal_opens_checked > opens;
  }

  // Returns when the driver is to be killed (or the backend has killed it). Every wait is bounded.
  void wait_for_moment(const KillPlan& plan, DriverProcess& driver, uintmax_t executions_before) {
    auto deadline = std::chrono::steady_clock::now() + 3s;
    auto before_deadline = [&] { return std::chrono::steady_clock::now() < deadline; };
    switch (plan.at) {
      case CommandBackend::KillAt::Poll:
      case CommandBackend::KillAt::WriteBack:
        while (!backend.has_killed() && before_deadline()) std::this_thread::sleep_for(500us);
        return;
      case CommandBackend::KillAt::Insert:
        while (!backend.armed_for_insert() && before_deadline() && !driver.exited())
          std::this_thread::sleep_for(250us);
        wait_for_commit(deadline);
        return;
      case CommandBackend::KillAt::Nowhere:
        break;
    }
    if (plan.during_action) {
      // A fake tool has recorded its start: the action is under way.
      while (file_size(bin / "executions") == executions_before && before_deadline() && !driver.exited())
        std::this_thread::sleep_for(250us);
    }
    std::this_thread::sleep_for(plan.delay);
  }

  // The first commit of the journal after the watch was drained: the insert of the first command handed out.
  void wait_for_commit(std::chrono::steady_clock::time_point deadline) const {
    const std::string hot = std::string(journal::kFileName) + "-journal";
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{backend.journal_watch, POLLIN, 0};
      if (::poll(&p, 1, 5) <= 0) continue;
      ssize_t n = ::read(backend.journal_watch, buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        if (e->len > 0 && hot == e->name) return;
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
      }
    }
  }

  static uintmax_t file_size(const std::filesystem::path& p) {
    std::error_code ec;
    auto size = std::filesystem::file_size(p, ec);
    return ec ? 0 : size;
  }

  // A last incarnation that is left to answer everything still open.
  void drain() {
    size_t n = figures.incarnations++;
    {
      std::lock_guard lock(backend.mutex);
      backend.generating = false;
      backend.incarnation = n;
    }
    auto fake = backend.serve();
    auto driver = start(n, *fake);
    ASSERT_TRUE(driver.has_value()) << driver.error();
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!backend.all_answered() && std::chrono::steady_clock::now() < deadline && !driver->exited())
      std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(backend.all_answered()) << testing::read_text(log_of(n));
    driver->kill_and_reap();
    EXPECT_TRUE(driver->wait_group_empty(5s));
  }

  // Two kills in six after a plain random delay; the others aimed at a poll, a journal insert, an action
  // under way or a write-back, so that every phase is hit in every run.
  KillPlan next_plan() {
    using At = CommandBackend::KillAt;
    auto uniform = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    switch (uniform(0, 5)) {
      case 5:
        return {At::Insert, static_cast<size_t>(uniform(1, 3))};
      case 0:
        return {At::Poll, static_cast<size_t>(uniform(1, 4))};
      case 1:
        return {At::WriteBack, static_cast<size_t>(uniform(1, 3))};
      case 2:
        return {At::Nowhere, 0, true, std::chrono::microseconds(uniform(0, 8'000))};
      default:
        return {At::Nowhere, 0, false, std::chrono::microseconds(uniform(5'000, 250'000))};
    }
  }
};

struct Tally {
  size_t osascript_runs = 0, caffeinate_runs = 0, duplicates = 0, replay_answers = 0;
  size_t ran_then_lost_writeback = 0, never_ran = 0, keep_awake_unseen = 0;
};

// How often each command ran, from the fake tools' records; every record must belong to a command.
std::map<size_t, size_t> count_runs(const std::vector<Execution>& executions, Tally& t) {
  std::map<size_t, size_t> runs;
  for (const auto& e : executions) {
    EXPECT_TRUE(e.seq.has_value()) << "execution not attributable to a command: " << e.detail;
    if (!e.seq) continue;
    ++runs[*e.seq];
    (e.tool == "osascript" ? t.osascript_runs : t.caffeinate_runs)++;
  }
  return runs;
}

// One command: at most one run, a journal row for it, one answer that agrees with the journal.
void check_command(const Command& c, size_t ran, const std::vector<Completion>& answers,
                   const std::map<std::string, JournalRow>& journal, Tally& t) {
  if (ran > 1) ++t.duplicates;
  EXPECT_LE(ran, 1u) << c.id << " (" << c.action << ", " << c.nonce << ") ran " << ran << " times";
  auto row = journal.find(c.nonce);
  if (row == journal.end()) {
    ADD_FAILURE() << c.id << " has no journal row (ran " << ran << " times)";
    return;
  }
  EXPECT_EQ(row->second.command_id, c.id);
  EXPECT_EQ(row->second.action, c.action);
  if (answers.size() != 1) {
    ADD_FAILURE() << c.id << " answered " << answers.size() << " times";
    return;
  }
  const Completion& a = answers.front();
  if (a.status == "succeeded") {
    EXPECT_EQ(row->second.status, "succeeded") << c.id;
    // osascript is waited for, so a success means it ran; caffeinate may be replaced before it records.
    if (c.action == "keep_awake_start") {
      t.keep_awake_unseen += ran == 0;
    } else {
      EXPECT_EQ(ran, 1u) << c.id << " succeeded without running";
    }
    return;
  }
  // The only refusal possible here: the nonce came round again after a kill.
  EXPECT_EQ(a.status, "failed") << c.id;
  EXPECT_EQ(a.error, json("nonce_replay")) << c.id;
  EXPECT_TRUE(row->second.status == "interrupted" || row->second.status == "succeeded")
      << c.id << " " << row->second.status;
  ++t.replay_answers;
  t.ran_then_lost_writeback += ran;
  t.never_ran += ran == 0;
}

// No incarnation ran without its journal, and none reported a journal failure.
void check_logs(const CrashRun& run) {
  for (size_t n = 0; n < run.figures.incarnations; ++n)
    for (const auto& line : testing::read_lines(run.log_of(n))) {
      EXPECT_EQ(line.find("command journal unavailable"), std::string::npos)
          << "driver " << n << ": " << line;
      EXPECT_EQ(line.find("commands: journal"), std::string::npos) << "driver " << n << ": " << line;
    }
}

void print_figures(const CrashRun& run, const Tally& t, std::chrono::milliseconds elapsed, size_t commands,
                   size_t rows) {
  std::printf(
      "[ crash ] %zu kills in %lld ms; %zu commands; %zu executions (%zu osascript, %zu caffeinate)\n",
      run.figures.kills, static_cast<long long>(elapsed.count()), commands,
      t.osascript_runs + t.caffeinate_runs, t.osascript_runs, t.caffeinate_runs);
  std::printf(
      "[ crash ] duplicate executions %zu; journal opened and checked %zu times, %zu of them left "
      "mid-transaction; %zu journal rows\n",
      t.duplicates, run.figures.journal_opens_checked, run.figures.hot_journals, rows);
  std::printf(
      "[ crash ] answered nonce_replay %zu: ran before the kill but lost the write-back %zu, killed "
      "before the action %zu; keep_awake successes not recorded by caffeinate %zu\n",
      t.replay_answers, t.ran_then_lost_writeback, t.never_ran, t.keep_awake_unseen);
  for (const auto& [plan, count] : run.figures.plans)
    std::printf("[ crash ]   kill planned %-40s %zu\n", plan.c_str(), count);
  for (const auto& [phase, count] : run.figures.phases)
    std::printf("[ crash ]   kill landed %-48s %zu\n", phase.c_str(), count);
}

TEST(CrashInjection, KilledCommandLoopNeverRunsANonceTwice) {
  CrashRun run;
  const size_t target = testing::long_reliability_run() ? 1000 : 200;
  std::printf("[ crash ] seed %llu (ORVANTA_RELIABILITY_SEED to replay), %zu kills\n",
              static_cast<unsigned long long>(run.seed), target);
  auto started = std::chrono::steady_clock::now();
  auto deadline = started + (testing::long_reliability_run() ? 30min : 100s);
  while (run.figures.kills < target && std::chrono::steady_clock::now() < deadline)
    if (!run.kill_once(run.next_plan())) break;
  ASSERT_GE(run.figures.kills, target) << "seed " << run.seed;
  run.drain();
  auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  check_logs(run);

  auto journal = run.journal_now();
  Tally tally;
  auto runs = count_runs(read_executions(run.bin / "executions", run.backend), tally);
  std::lock_guard lock(run.backend.mutex);
  const auto& commands = run.backend.commands;
  std::set<std::string> nonces;
  for (const Command& c : commands) {
    nonces.insert(c.nonce);
    check_command(c, runs[c.seq], run.backend.completions[c.seq], journal, tally);
  }
  // Every journal row belongs to a command, and nothing is left half-done after the last clean run.
  for (const auto& [nonce, row] : journal) {
    EXPECT_TRUE(nonces.contains(nonce)) << nonce;
    EXPECT_TRUE(row.status == "succeeded" || row.status == "interrupted") << nonce << " " << row.status;
  }
  print_figures(run, tally, elapsed, commands.size(), journal.size());
  EXPECT_EQ(tally.duplicates, 0u) << "seed " << run.seed;
  for (const char* phase : {kAtPoll, kBeforeAction, kInAction, kBeforeWriteBack})
    EXPECT_GT(run.figures.phases[phase], 0u) << "no kill landed " << phase << "; seed " << run.seed;
}

}  // namespace
}  // namespace orvanta
