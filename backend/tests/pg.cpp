/*
 * Runs a throwaway PostgreSQL server and hands out databases on it. The first fresh_database call
 * goes through shared_server, which starts the server and fills a template from the bootstrap and
 * migrations; later calls only copy that template. Server and connection failures travel as
 * std::expected values until must turns them into exceptions for the shared server's callers. The
 * shared state is one static object used without locking, so it expects a single thread. PgServer
 * owns both the process and its directory, and its destructor stops the first before removing the
 * second.
 */
#include "pg.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace orvanta::backend::testing {
namespace {

using namespace std::chrono_literals;

// Counted from the launch of postgres; initdb has a separate limit of 120 seconds.
constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 30s;
constexpr const char* kTemplate = "orvanta_template";

// Who the server runs as: the current user, or "nobody" when that is root.
struct RunAs {
  // While drop is false the ids are not used, so the zero in uid does not ask for root.
  bool drop = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Checks the effective user. The entry from getpwnam lives in storage owned by the C library, so
// the ids are copied out at once.
std::expected<RunAs, std::string> run_as() {
  if (::geteuid() != 0) return RunAs{};
  passwd* pw = ::getpwnam("nobody");
  if (!pw) return std::unexpected("no user \"nobody\" to run PostgreSQL as");
  return RunAs{.drop = true, .uid = pw->pw_uid, .gid = pw->pw_gid};
}

// The result borrows the strings' buffers and ends with the null pointer execve requires. The
// strings must outlive it unchanged, and the non-const reference keeps temporaries from being
// passed.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Starts a program as `who`, output appended to `log`. With die_with_parent, the child gets SIGQUIT (an
// immediate, clean server shutdown) when this process ends. Only async-signal-safe calls after fork.
std::expected<pid_t, std::string> spawn(const RunAs& who, std::vector<std::string> argv,
                                        const std::filesystem::path& log, bool die_with_parent) {
  // A fixed environment keeps the caller's locale, time zone and PG variables from influencing the
  // server. Everything that allocates is built here, before the fork, because the child may not
  // allocate.
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC"};
  auto args = pointers(argv);
  auto envp = pointers(env);
  std::string log_path = log.string();
  // Remembered for the child: if this process ended before prctl took effect, no signal would ever
  // come. The child then sees a different parent id and exits by itself.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(fmt::format("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    // Groups go first and the user last, since after setuid the process no longer has the right to
    // change its groups.
    if (who.drop && (::setgroups(0, nullptr) != 0 || ::setgid(who.gid) != 0 || ::setuid(who.uid) != 0))
      _exit(126);
    // Set after the change of user, which would clear it.
    if (die_with_parent && (::prctl(PR_SET_PDEATHSIG, SIGQUIT) != 0 || ::getppid() != parent)) _exit(126);
    // Opened after the change of user, so the log belongs to the user the server runs as.
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) _exit(126);
    ::execve(args[0], args.data(), envp.data());
    // Reached only when execve fails. _exit skips exit handlers and stdio buffers copied from the
    // parent; the parent sees 127 as the exit status.
    _exit(127);
  }
  return pid;
}

// Polls every 10 ms and returns the raw wait status, to be read with WIFEXITED and the like. On
// nullopt the child has not been reaped, so the caller still has to kill it and wait for it.
std::optional<int> wait_for(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return status;
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

// Keeps the last 2000 bytes, where the reason for a failure normally stands. An unreadable log
// gives an empty string.
std::string tail(const std::filesystem::path& p) {
  std::string text = read_text(p);
  return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
}

// libpq prints notices to stderr by default, which would clutter the test output.
void discard_notice(void*, const char*) {}

// Must run before PQclear, because the fields belong to the result; they are copied into strings
// here. When the result has no fields, as after a lost connection, the code becomes 08000,
// connection exception, and the text comes from the connection.
SqlError error_of(const PGresult* res, PGconn* conn) {
  auto field = [&](int code) -> std::optional<std::string> {
    const char* v = res ? PQresultErrorField(res, code) : nullptr;
    return v ? std::optional<std::string>(v) : std::nullopt;
  };
  SqlError e{.code = field(PG_DIAG_SQLSTATE).value_or("08000"),
             .message = field(PG_DIAG_MESSAGE_PRIMARY).value_or(PQerrorMessage(conn)),
             .detail = field(PG_DIAG_MESSAGE_DETAIL),
             .hint = field(PG_DIAG_MESSAGE_HINT)};
  return e;
}

// NULL becomes an empty optional and stays distinct from an empty string. A statement that returns
// no rows gives empty Rows, whatever number of rows it changed.
Rows rows_of(const PGresult* res) {
  Rows rows;
  int n = PQntuples(res), m = PQnfields(res);
  for (int i = 0; i < n; ++i) {
    std::vector<Cell> row;
    for (int j = 0; j < m; ++j)
      row.push_back(
          PQgetisnull(res, i, j) ? Cell() : Cell(std::string(PQgetvalue(res, i, j), PQgetlength(res, i, j))));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// Gives text of the form "code: message (detail)", without the parentheses when there is no
// detail. The hint is left out.
std::string describe(const SqlError& e) {
  return fmt::format("{}: {}{}", e.code, e.message, e.detail ? " (" + *e.detail + ")" : "");
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- Conn ----

std::expected<Conn, std::string> Conn::open(const std::string& conninfo) {
  // Even a failed attempt normally returns an object that must be finished. The message belongs to
  // that object, so it is copied before PQfinish.
  PGconn* c = PQconnectdb(conninfo.c_str());
  if (!c || PQstatus(c) != CONNECTION_OK) {
    std::string error = c ? PQerrorMessage(c) : "out of memory";
    if (c) PQfinish(c);
    return std::unexpected(fmt::format("connect: {}", error));
  }
  PQsetNoticeProcessor(c, discard_notice, nullptr);
  return Conn(c);
}

// Leaves the source with a null connection, which the destructor skips, so each connection is
// finished once.
Conn::Conn(Conn&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    if (conn_) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

Conn::~Conn() {
  if (conn_) PQfinish(conn_);
}

// The value pointers borrow from params, which outlives this blocking call. No parameter types are
// passed, so the server infers them from the SQL; casts such as $1::uuid settle the type.
std::expected<Rows, SqlError> Conn::run(const std::string& sql, const std::vector<Cell>& params) {
  std::vector<const char*> values;
  for (const Cell& p : params) values.push_back(p ? p->c_str() : nullptr);
  PGresult* res = PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                               nullptr, nullptr, 0);
  auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    SqlError e = error_of(res, conn_);
    PQclear(res);
    return std::unexpected(e);
  }
  Rows rows = rows_of(res);
  PQclear(res);
  return rows;
}

std::expected<Rows, std::string> Conn::query(const std::string& sql, const std::vector<Cell>& params) {
  auto rows = run(sql, params);
  if (!rows) return std::unexpected(describe(rows.error()));
  return *rows;
}

// PQexec runs the statements as one implicit transaction unless the script controls its own, stops
// at the first error and returns the last result. An empty script yields PGRES_EMPTY_QUERY and so
// counts as a failure, which also catches a file that could not be read.
std::expected<void, std::string> Conn::script(const std::string& sql) {
  PGresult* res = PQexec(conn_, sql.c_str());
  auto status = PQresultStatus(res);
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    SqlError e = error_of(res, conn_);
    PQclear(res);
    return std::unexpected(describe(e));
  }
  PQclear(res);
  return {};
}

// An empty string is a valid value; only a missing row, a missing column or NULL is an error.
std::expected<std::string, std::string> Conn::value(const std::string& sql, const std::vector<Cell>& params) {
  auto rows = query(sql, params);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty() || !rows->front().front())
    return std::unexpected(fmt::format("no value from: {}", sql));
  return *rows->front().front();
}

// ---- PgServer ----

std::expected<std::unique_ptr<PgServer>, std::string> PgServer::start(const ServerSettings& extra) {
  auto who = run_as();
  if (!who) return std::unexpected(who.error());
  // Created before the steps that can fail, so every early return below runs the destructor, which
  // cleans up whatever exists by then.
  std::unique_ptr<PgServer> server(new PgServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-pg-XXXXXX").string();
  // Replaces the X characters in tmpl in place and makes the directory accessible to its owner
  // only, hence the chown when another user runs the server.
  if (!::mkdtemp(tmpl.data())) return std::unexpected(fmt::format("mkdtemp: {}", std::strerror(errno)));
  server->dir_ = tmpl;
  if (who->drop && ::chown(tmpl.c_str(), who->uid, who->gid) != 0)
    return std::unexpected(fmt::format("chown {}: {}", tmpl, std::strerror(errno)));
  const std::string bin = ORVANTA_PG_BINDIR;
  const auto data = server->dir_ / "data";
  auto initdb = spawn(*who,
                      {bin + "/initdb", "-D", data.string(), "-U", "postgres", "--auth=trust", "-E", "UTF8",
                       "--locale=C", "--no-sync"},
                      server->dir_ / "initdb.log", false);
  if (!initdb) return std::unexpected(initdb.error());
  auto status = wait_for(*initdb, 120s);
  // No status means the time ran out with initdb still running, so it is killed and reaped before
  // its log is quoted.
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    if (!status) ::kill(*initdb, SIGKILL), ::waitpid(*initdb, nullptr, 0);
    return std::unexpected("initdb failed: " + tail(server->dir_ / "initdb.log"));
  }
  // Unix socket only, in the test's own directory; durability is not what these tests are about.
  std::vector<std::string> argv = {
      bin + "/postgres",        "-D", data.string(), "-k", server->dir_.string(),  "-c",
      "listen_addresses=",      "-c", "fsync=off",   "-c", "full_page_writes=off", "-c",
      "synchronous_commit=off", "-c", "timezone=UTC"};
  // Appended last because PostgreSQL lets a later -c win: passing fsync=on here overrides the
  // fsync=off above.
  for (const auto& s : extra.settings) argv.insert(argv.end(), {"-c", s});
  auto pid = spawn(*who, argv, server->dir_ / "server.log", true);
  if (!pid) return std::unexpected(pid.error());
  server->pid_ = *pid;
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (true) {
    // PQPING_OK means the server accepts connections. While it is still starting, the ping gives
    // another answer and the loop goes on.
    if (PQping(server->conninfo("postgres").c_str()) == PQPING_OK) return server;
    int st = 0;
    // Notices an early exit at once instead of waiting for the deadline. The process is reaped by
    // this call, so pid_ is cleared to keep the destructor from signalling a number that may be
    // reused.
    if (::waitpid(server->pid_, &st, WNOHANG) == server->pid_) {
      server->pid_ = -1;
      return std::unexpected("postgres exited: " + tail(server->dir_ / "server.log"));
    }
    if (std::chrono::steady_clock::now() > deadline)
      return std::unexpected("postgres did not start: " + tail(server->dir_ / "server.log"));
    std::this_thread::sleep_for(50ms);
  }
}

// The process has to be gone before its data directory is removed. The error code overload keeps a
// failed removal from throwing out of the destructor.
PgServer::~PgServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGINT);  // fast shutdown: open sessions are ended
    if (!wait_for(pid_, kStopTimeout)) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

// A host that begins with a slash is a socket directory. The port then only forms part of the
// socket's file name, so servers in different directories do not collide.
std::string PgServer::conninfo(const std::string& dbname) const {
  return fmt::format("host={} port=5432 user=postgres dbname={} connect_timeout=10", dir_.string(), dbname);
}

std::expected<Conn, std::string> PgServer::connect(const std::string& dbname) const {
  return Conn::open(conninfo(dbname));
}

// ---- the project ----

std::filesystem::path backend_dir() {
  return ORVANTA_BACKEND_DIR;
}

// Directory order is unspecified, hence the sort. It compares text, so 10_a.sql comes before
// 9_a.sql and numeric prefixes need equal width.
std::vector<std::filesystem::path> migration_files() {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(backend_dir() / "migrations"))
    if (entry.path().extension() == ".sql") files.push_back(entry.path());
  std::ranges::sort(files);  // applied in the order of their names, as the Supabase CLI does
  return files;
}

std::expected<void, std::string> apply_bootstrap(Conn& conn) {
  return conn.script(read_text(backend_dir() / "tests" / "bootstrap.sql"));
}

// Stops at the first failing file and names it. Nothing records what was applied, so a second call
// runs every file again.
std::expected<void, std::string> apply_migrations(Conn& conn) {
  for (const auto& file : migration_files()) {
    auto done = conn.script(read_text(file));
    if (!done) return std::unexpected(fmt::format("{}: {}", file.filename().string(), done.error()));
  }
  return {};
}

namespace {

struct Shared {
  std::unique_ptr<PgServer> server;
  int databases = 0;
};

Shared& shared() {
  static Shared s;
  return s;
}

// Moves the value out, so move-only results such as Conn and the server pointer can pass through.
template <class T>
T must(std::expected<T, std::string> value, const char* what) {
  if (!value) throw std::runtime_error(fmt::format("{}: {}", what, value.error()));
  return std::move(*value);
}

void must(std::expected<void, std::string> done, const char* what) {
  if (!done) throw std::runtime_error(fmt::format("{}: {}", what, done.error()));
}

}  // namespace

PgServer& shared_server() {
  Shared& s = shared();
  // s.server is set only after the template is complete. If a step throws, the local server is
  // stopped during unwinding and the next call starts afresh.
  if (s.server) return *s.server;
  auto server = must(PgServer::start(), "start PostgreSQL");
  {
    // The inner block closes both connections at its end. PostgreSQL refuses to copy a template
    // that has other sessions, so db must not outlive it.
    Conn admin = must(server->connect("postgres"), "connect");
    must(admin.query(fmt::format("create database {}", kTemplate)), "create template");
    Conn db = must(server->connect(kTemplate), "connect to template");
    must(apply_bootstrap(db), "bootstrap");
    must(apply_migrations(db), "migrations");
    // Fails here if any migration cannot be run on a database that already has it.
    must(apply_migrations(db), "migrations, second run");
  }
  s.server = std::move(server);
  return *s.server;
}

// Does nothing if no server was started. The database counter is kept.
void stop_shared_server() {
  shared().server.reset();
}

std::string fresh_database() {
  PgServer& server = shared_server();
  // The counter grows before use, giving test_1, test_2 and so on, so names do not repeat within a
  // process.
  std::string name = fmt::format("test_{}", ++shared().databases);
  // Connects to postgres and not to the template, which must have no session of its own while it
  // is copied.
  Conn admin = must(server.connect("postgres"), "connect");
  must(admin.query(fmt::format("create database {} template {}", name, kTemplate)), "create database");
  return name;
}

}  // namespace orvanta::backend::testing
