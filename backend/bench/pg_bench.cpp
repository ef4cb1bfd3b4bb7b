// How many Macs one database core carries: fetch_commands and device_heartbeat against a real PostgreSQL 15
// holding 100,000 paired devices and their command history, called as PostgREST calls them (one transaction
// per request: role and claims, then the function). Reports calls per second, latency percentiles, the
// server's own CPU time per call, and from that the devices one core serves at one poll per 2 s and one
// heartbeat per 15 s. Also prints the plans of the statements inside the functions (auto_explain), which must
// all use indexes.
//
//   backend_bench [--devices N] [--history N] [--seconds S] [--warmup S] [--clients C] [--relaxed]
//
// --relaxed turns off fsync and synchronous commit (as the tests run); by default commits are durable, as in
// service. Not run by the test suite: it takes minutes and the machine's whole attention.
#include <fmt/core.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pg.h"

namespace {

using orvanta::backend::testing::Conn;
using orvanta::backend::testing::PgServer;
using orvanta::backend::testing::ServerSettings;
using Clock = std::chrono::steady_clock;

struct Options {
  int devices = 100'000;
  int history = 10;  // final commands per device (what retention keeps)
  double queued_share = 0.01;
  int seconds = 15;
  int warmup = 10;
  int clients = 4;
  bool relaxed = false;
};

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "backend_bench: {}\n", what);
  std::exit(1);
}

template <class T>
T must(std::expected<T, std::string> v, const char* what) {
  if (!v) fail(fmt::format("{}: {}", what, v.error()));
  return std::move(*v);
}

void must(std::expected<void, std::string> v, const char* what) {
  if (!v) fail(fmt::format("{}: {}", what, v.error()));
}

Options parse(int argc, char** argv) {
  Options o;
  auto number = [&](int& i) {
    if (i + 1 >= argc) fail(fmt::format("{} needs a value", argv[i]));
    std::string_view text = argv[++i];
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0)
      fail(fmt::format("bad number {}", text));
    return value;
  };
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--devices")
      o.devices = number(i);
    else if (a == "--history")
      o.history = number(i);
    else if (a == "--seconds")
      o.seconds = number(i);
    else if (a == "--warmup")
      o.warmup = number(i);
    else if (a == "--clients")
      o.clients = number(i);
    else if (a == "--relaxed")
      o.relaxed = true;
    else
      fail(
          "usage: backend_bench [--devices N] [--history N] [--seconds S] [--warmup S] [--clients C] "
          "[--relaxed]");
  }
  return o;
}

// The seed: owners, devices with known tokens (the token of device i is "bench-token-{i}"), their final
// commands, and an open command for a share of them. Set-based, so 100,000 devices take seconds.
void seed(Conn& db, const Options& o) {
  const std::string n = std::to_string(o.devices);
  must(db.query(
           "insert into auth.users (id) select gen_random_uuid() from generate_series(1, $1::int / 5 + 1)",
           {n}),
       "owners");
  must(db.query(R"sql(
    insert into public.devices (owner_id, name, platform, token_hash, token_issued_at, claimed_at, last_seen_at,
                                offline)
    select u.ids[1 + (i % array_length(u.ids, 1))], 'Mac ' || i, 'macos',
           sha256(convert_to('bench-token-' || i, 'UTF8')), now(), now() - interval '30 days', now(), false
      from generate_series(1, $1::int) i, (select array_agg(id) as ids from auth.users) u)sql",
                {n}),
       "devices");
  must(db.query(R"sql(
    insert into public.commands (device_id, action, payload, expires_at, status, created_at, completed_at, hand_outs)
    select d.id, 'volume_up', '{}', now() - interval '1 day', 'succeeded', now() - interval '2 days',
           now() - interval '2 days', 1
      from public.devices d, generate_series(1, $1::int))sql",
                {std::to_string(o.history)}),
       "history");
  must(db.query(R"sql(
    insert into public.commands (device_id, action, payload, expires_at)
    select d.id, 'lock', '{"delay_secs": 60}', now() + interval '1 day'
      from public.devices d where random() < $1::float8)sql",
                {std::to_string(o.queued_share)}),
       "open commands");
  must(db.script("vacuum analyze"), "vacuum");
}

// CPU seconds used so far by the server: the postmaster and every process it started.
double server_cpu_seconds(pid_t postmaster) {
  const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), {}};
    if (f.size() < 13) continue;  // state ppid ... utime(12) stime(13), counted from the field after the name
    pid_t pid = std::stoi(name), ppid = std::stoi(f[1]);
    if (pid != postmaster && ppid != postmaster) continue;
    total += (std::stod(f[11]) + std::stod(f[12])) / tick;
  }
  return total;
}

// One client connection making PostgREST's four statements per request, all prepared.
class Client {
 public:
  Client(const std::string& conninfo, const std::string& call) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) fail(fmt::format("connect: {}", PQerrorMessage(conn_)));
    prepare("claims",
            "select pg_catalog.set_config('role', 'anon', true), "
            "pg_catalog.set_config('request.jwt.claims', '{\"role\":\"anon\"}', true)",
            0);
    prepare("call", call, static_cast<int>(std::count(call.begin(), call.end(), '$')));
  }
  ~Client() { PQfinish(conn_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool request(const std::vector<std::string>& args) {
    std::vector<const char*> values;
    for (const auto& a : args) values.push_back(a.c_str());
    bool ok = simple("begin") && prepared("claims", {}) && prepared("call", values);
    return simple(ok ? "commit" : "rollback") && ok;
  }

 private:
  void prepare(const char* name, const std::string& sql, int params) {
    PGresult* r = PQprepare(conn_, name, sql.c_str(), params, nullptr);
    if (PQresultStatus(r) != PGRES_COMMAND_OK)
      fail(fmt::format("prepare {}: {}", name, PQerrorMessage(conn_)));
    PQclear(r);
  }
  bool simple(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    PQclear(r);
    return ok;
  }
  bool prepared(const char* name, const std::vector<const char*>& values) {
    PGresult* r =
        PQexecPrepared(conn_, name, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
    if (!ok) fmt::print(stderr, "backend_bench: {}", PQerrorMessage(conn_));
    PQclear(r);
    return ok;
  }
  PGconn* conn_;
};

struct Figures {
  std::string name;
  int64_t calls = 0;
  int64_t errors = 0;
  double seconds = 0;
  double server_cpu = 0;
  double p50_ms = 0, p99_ms = 0, max_ms = 0;

  double per_second() const { return calls / seconds; }
  double per_core_second() const { return calls / server_cpu; }
};

using Args = std::vector<std::string> (*)(int device, std::mt19937&);

Figures measure(const PgServer& server, const std::string& db, const Options& o, const std::string& name,
                const std::string& call, Args args) {
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < o.clients; ++i) clients.push_back(std::make_unique<Client>(server.conninfo(db), call));
  // Unmeasured first: caches warm, and the first change of each page since the checkpoint (a full page image
  // in the WAL) behind us, as in a server that has been running.
  {
    std::mt19937 rng(0);
    std::uniform_int_distribution<int> device(1, o.devices);
    const auto until = Clock::now() + std::chrono::seconds(o.warmup);
    while (Clock::now() < until) clients[0]->request(args(device(rng), rng));
  }
  std::vector<std::vector<double>> latencies(o.clients);
  std::atomic<int64_t> errors{0};
  const double cpu_before = server_cpu_seconds(server.pid());
  const auto start = Clock::now();
  const auto end = start + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int c = 0; c < o.clients; ++c)
    threads.emplace_back([&, c] {
      std::mt19937 rng(static_cast<unsigned>(c + 1));
      std::uniform_int_distribution<int> device(1, o.devices);
      while (Clock::now() < end) {
        auto a = args(device(rng), rng);
        auto t0 = Clock::now();
        if (!clients[c]->request(a)) ++errors;
        latencies[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  for (auto& t : threads) t.join();
  Figures f;
  f.name = name;
  f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  f.server_cpu = server_cpu_seconds(server.pid()) - cpu_before;
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::ranges::sort(all);
  f.calls = static_cast<int64_t>(all.size());
  f.errors = errors;
  auto pct = [&](double p) {
    return all.empty() ? 0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  f.p50_ms = pct(0.50);
  f.p99_ms = pct(0.99);
  f.max_ms = all.empty() ? 0 : all.back();
  return f;
}

std::vector<std::string> token_of(int device, std::mt19937&) {
  return {fmt::format("bench-token-{}", device)};
}

void collect_notice(void* out, const char* message) {
  static_cast<std::string*>(out)->append(message);
}

// The plans of every statement the functions run, as auto_explain logs them.
std::string plans(const PgServer& server, const std::string& db) {
  PGconn* c = PQconnectdb(server.conninfo(db).c_str());
  std::string text;
  PQsetNoticeProcessor(c, collect_notice, &text);
  for (const char* sql : {"load 'auto_explain'", "set auto_explain.log_min_duration = 0",
                          "set auto_explain.log_nested_statements = on", "set auto_explain.log_analyze = on",
                          "set auto_explain.log_timing = off", "set client_min_messages = log"})
    PQclear(PQexec(c, sql));
  // A device with an open command (the hand-out), one without, and a heartbeat.
  const char* with_open =
      "select 'bench-token-' || substr(d.name, 5) from public.devices d "
      "join public.commands c on c.device_id = d.id and c.status = 'queued' limit 1";
  PGresult* r = PQexec(c, with_open);
  std::string busy = PQntuples(r) ? PQgetvalue(r, 0, 0) : "bench-token-1";
  PQclear(r);
  text.clear();
  for (const std::string& token : {busy, std::string("bench-token-2")}) {
    const char* values[] = {token.c_str()};
    PQclear(PQexecParams(c, "select public.fetch_commands($1)", 1, nullptr, values, nullptr, nullptr, 0));
  }
  const char* values[] = {"bench-token-3"};
  PQclear(PQexecParams(c, "select public.device_heartbeat($1, true, null, '0.1.7', false)", 1, nullptr,
                       values, nullptr, nullptr, 0));
  PQfinish(c);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  ServerSettings settings{{"shared_buffers=512MB", "max_connections=50"}};
  if (!o.relaxed)
    settings.settings.insert(settings.settings.end(),
                             {"fsync=on", "synchronous_commit=on", "full_page_writes=on"});
  auto server = must(PgServer::start(settings), "start PostgreSQL");
  {
    Conn admin = must(server->connect("postgres"), "connect");
    must(admin.query("create database bench"), "create database");
  }
  Conn db = must(server->connect("bench"), "connect");
  must(orvanta::backend::testing::apply_bootstrap(db), "bootstrap");
  must(orvanta::backend::testing::apply_migrations(db), "migrations");
  auto seeded = Clock::now();
  seed(db, o);
  fmt::print("seeded {} devices, {} final commands each, {:.0f}% with an open command, in {:.1f} s\n",
             o.devices, o.history, o.queued_share * 100,
             std::chrono::duration<double>(Clock::now() - seeded).count());
  fmt::print(
      "{}\n",
      must(db.value("select format('commands: %s rows; database %s', (select count(*) from public.commands), "
                    "pg_size_pretty(pg_database_size('bench')))"),
           "sizes"));
  fmt::print("commits: {}; {} client connections on {} cores, {} s per call after {} s unmeasured\n\n",
             o.relaxed ? "relaxed (fsync off)" : "durable (fsync, synchronous_commit)", o.clients,
             std::thread::hardware_concurrency(), o.seconds, o.warmup);

  std::string plan_text = plans(*server, "bench");
  fmt::print("---- plans (auto_explain, nested statements) ----\n{}\n", plan_text);
  fmt::print("sequential scans in these plans: {}\n\n",
             plan_text.find("Seq Scan") == std::string::npos ? "none" : "SOME");

  std::vector<Figures> figures = {
      measure(*server, "bench", o, "fetch_commands", "select public.fetch_commands($1)", token_of),
      measure(*server, "bench", o, "device_heartbeat",
              "select public.device_heartbeat($1, true, null, '0.1.7', false)", token_of),
  };
  fmt::print("{:<18} {:>9} {:>10} {:>8} {:>8} {:>8} {:>11} {:>14}\n", "call", "calls", "calls/s", "p50 ms",
             "p99 ms", "max ms", "server CPU", "calls/core-s");
  for (const Figures& f : figures)
    fmt::print("{:<18} {:>9} {:>10.0f} {:>8.2f} {:>8.2f} {:>8.1f} {:>10.1f}s {:>14.0f}{}\n", f.name, f.calls,
               f.per_second(), f.p50_ms, f.p99_ms, f.max_ms, f.server_cpu, f.per_core_second(),
               f.errors ? fmt::format("  ({} errors)", f.errors) : "");
  fmt::print("{}\n",
             must(db.value("select format('heartbeat updates of devices that stayed on their page (HOT): "
                           "%s of %s', n_tup_hot_upd, n_tup_upd) from pg_stat_user_tables "
                           "where relid = 'public.devices'::regclass"),
                  "statistics"));
  // A device costs one poll per 2 s and one heartbeat per 15 s of server time.
  const double per_device = 0.5 / figures[0].per_core_second() + (1.0 / 15) / figures[1].per_core_second();
  fmt::print("\none database core serves about {:.0f} devices (a poll every 2 s, a heartbeat every 15 s)\n",
             1.0 / per_device);
  fmt::print("at the measured wall-clock rates of this machine: {:.0f} devices\n",
             1.0 / (0.5 / figures[0].per_second() + (1.0 / 15) / figures[1].per_second()));
  return 0;
}
