/*
 * Opens one SQLite connection, brings its schema up to date and runs statements on it, turning
 * some row changes into nudges for devices. open_db registers the SQL function orvanta_nudge
 * first, then creates tables, adds columns and indexes, and creates the triggers that call the
 * function. After that, statements go through query, which binds, steps and finalizes them.
 * Triggers append to Db::pending_nudges while a statement runs; query hands that list to on_nudge
 * once no transaction is open, and a rollback empties it.
 */
#include "db.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "crypto.h"

namespace orvanta::devbackend {
namespace {

// Times are Unix milliseconds; tokens and claim tokens are stored only as SHA-256 digests.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS pairings(
  seq INTEGER PRIMARY KEY,
  code TEXT NOT NULL,
  claim_token_hash TEXT NOT NULL,
  device_name TEXT NOT NULL,
  platform TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'waiting',
  device_id TEXT,
  claimed_by TEXT);
CREATE INDEX IF NOT EXISTS pairings_code ON pairings(code);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  owner_id TEXT,
  name TEXT NOT NULL,
  display_name TEXT,
  platform TEXT NOT NULL,
  token_hash TEXT UNIQUE,
  token_issued_at INTEGER,
  claimed_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  offline INTEGER NOT NULL DEFAULT 1,
  remote_enabled INTEGER NOT NULL DEFAULT 0,
  keep_awake_until TEXT,
  keep_awake_lid_closed INTEGER NOT NULL DEFAULT 0,
  app_version TEXT);
CREATE TABLE IF NOT EXISTS commands(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL REFERENCES devices(id),
  action TEXT NOT NULL,
  payload TEXT NOT NULL,
  nonce TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  error TEXT,
  created_at INTEGER NOT NULL,
  completed_at INTEGER,
  hand_outs INTEGER NOT NULL DEFAULT 0);
CREATE INDEX IF NOT EXISTS commands_device ON commands(device_id, status);
CREATE TABLE IF NOT EXISTS tickets(
  seq INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  device_id TEXT NOT NULL REFERENCES devices(id),
  app_version TEXT NOT NULL,
  category TEXT NOT NULL,
  subject TEXT NOT NULL,
  message TEXT NOT NULL,
  platform TEXT NOT NULL,
  diagnostics TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS captures(
  seq INTEGER PRIMARY KEY,
  event TEXT NOT NULL,
  distinct_id TEXT NOT NULL,
  properties TEXT NOT NULL,
  received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS settings(
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  user_metadata TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  last_sign_in_at INTEGER);
CREATE TABLE IF NOT EXISTS sessions(
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS refresh_tokens(
  digest TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  revoked INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS claim_failures(
  owner_id TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS claim_failures_at ON claim_failures(at);
CREATE INDEX IF NOT EXISTS claim_failures_owner ON claim_failures(owner_id, at);
)sql";

// Columns added since the first schema: a database file from an earlier version gains them when opened.
struct AddedColumn {
  const char* table;
  const char* column;
  // Pasted after the column name in ALTER TABLE. The types listed below allow NULL, which is what
  // rows already in the table read as after the column is added.
  const char* declaration;
};
// These columns also stand in kSchema, so a new file already has them and add_missing_columns
// skips them. A column put in just one of the two places would be missing from either old or new
// files.
constexpr AddedColumn kAddedColumns[] = {
    {"devices", "owner_id", "TEXT"},
    {"devices", "token_issued_at", "INTEGER"},
    {"pairings", "claimed_by", "TEXT"},
};

// The deployable backend's nudge triggers (backend/migrations), through orvanta_nudge below.
constexpr const char* kNudgeTriggers = R"sql(
CREATE TRIGGER IF NOT EXISTS commands_nudge_queued AFTER INSERT ON commands WHEN new.status = 'queued'
BEGIN SELECT orvanta_nudge((SELECT token_hash FROM devices WHERE id = new.device_id), 'commands'); END;
CREATE TRIGGER IF NOT EXISTS commands_nudge_cancelled AFTER UPDATE OF status ON commands
  WHEN new.status = 'cancelled' AND old.status IS NOT 'cancelled'
BEGIN SELECT orvanta_nudge((SELECT token_hash FROM devices WHERE id = new.device_id), 'commands'); END;
CREATE TRIGGER IF NOT EXISTS devices_nudge_renamed AFTER UPDATE OF name, display_name ON devices
  WHEN old.display_name IS NOT new.display_name OR old.name IS NOT new.name
BEGIN SELECT orvanta_nudge(old.token_hash, 'device'); END;
CREATE TRIGGER IF NOT EXISTS devices_nudge_removed AFTER DELETE ON devices
BEGIN SELECT orvanta_nudge(old.token_hash, 'device'); END;
)sql";

// orvanta_nudge(token_hash, event): queues the nudge for the device; nothing for a device without a token.
void nudge_function(sqlite3_context* context, int, sqlite3_value** args) {
  // The pointer registered in open_db. It stays valid because the Db lives on the heap behind a
  // unique_ptr and owns the connection that calls this.
  auto* db = static_cast<Db*>(sqlite3_user_data(context));
  // token_hash is NULL until the device has been issued a token, and the triggers' subselect gives
  // NULL when no device matches.
  if (sqlite3_value_type(args[0]) != SQLITE_TEXT) return sqlite3_result_null(context);
  std::string hash(reinterpret_cast<const char*>(sqlite3_value_text(args[0])));
  std::string event(reinterpret_cast<const char*>(sqlite3_value_text(args[1])));
  // The nudge is queued, not sent: the statement that fired the trigger is still running and may
  // yet be undone.
  db->pending_nudges.push_back(Nudge{"device:" + sha256_hex("orvanta-nudge:" + hash), std::move(event)});
  sqlite3_result_null(context);
}

// SQLite's rollback hook. Nudges queued by a transaction go away together with its changes.
void drop_nudges(void* db) {
  static_cast<Db*>(db)->pending_nudges.clear();
}

// Once nothing is left uncommitted, the nudges of what was committed go out.
void deliver_nudges(Db& db) {
  // Autocommit is off between BEGIN and COMMIT, so statements inside in_transaction leave their
  // nudges waiting and the query that runs COMMIT delivers them.
  if (db.pending_nudges.empty() || !sqlite3_get_autocommit(db.handle)) return;
  // The list is emptied before any callback runs, so a callback that leads back here cannot send
  // the same nudge twice or change the vector being walked. Without on_nudge the nudges are
  // dropped.
  std::vector<Nudge> nudges;
  nudges.swap(db.pending_nudges);
  if (db.on_nudge)
    for (const Nudge& n : nudges) db.on_nudge(n);
}

// Indexes on added columns come after the columns themselves.
constexpr const char* kLateIndexes =
    "CREATE INDEX IF NOT EXISTS devices_owner ON devices(owner_id, claimed_at);";

// The "db: " prefix is part of the contract: claim_pairing_code uses it to tell a storage failure
// from a refusal. The handle is null when SQLite could not allocate the connection.
std::string db_error(sqlite3* h) {
  return fmt::format("db: {}", h ? sqlite3_errmsg(h) : "out of memory");
}

// index counts from 1, as SQLite's parameters do. SQLITE_TRANSIENT makes SQLite copy the text, so
// the Value need not outlive the call. What is neither an integer nor a string binds as NULL.
int bind(sqlite3_stmt* stmt, int index, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(stmt, index, *i);
  if (auto* s = std::get_if<std::string>(&v))
    return sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  return sqlite3_bind_null(stmt, index);
}

// Floats and blobs come back as text, since Value has no alternative for them.
Value column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_NULL:
      return nullptr;
    default: {
      // The text is asked for before its byte count, because that call may convert the value and
      // change its length. Taking the length from SQLite keeps embedded NUL bytes.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

// Steps the statement to its end and copies the rows out, so they outlive it. A statement without
// a result set has zero columns and gives an empty vector; an error partway discards the rows read
// so far. The caller finalizes the statement.
std::expected<std::vector<Row>, std::string> run(sqlite3* h, sqlite3_stmt* stmt) {
  std::vector<Row> rows;
  int n = sqlite3_column_count(stmt);
  while (true) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) return rows;
    if (rc != SQLITE_ROW) return std::unexpected(db_error(h));
    Row row;
    for (int i = 0; i < n; ++i) row.push_back(column(stmt, i));
    rows.push_back(std::move(row));
  }
}

// For fixed SQL without parameters. Unlike query it runs several statements from one string, and
// it does not deliver nudges.
std::expected<void, std::string> exec(sqlite3* h, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(h, sql, nullptr, nullptr, &message) == SQLITE_OK) return {};
  std::string error = fmt::format("db: schema: {}", message ? message : "unknown error");
  // SQLite allocated the message, so SQLite must free it; a null message is fine here.
  sqlite3_free(message);
  return std::unexpected(error);
}

// Can run on each open: columns that are present are skipped, and the UPDATE touches just the rows
// still lacking an issue time. Columns must come first, since both the UPDATE and the late index
// name them.
std::expected<void, std::string> add_missing_columns(Db& db) {
  for (const AddedColumn& c : kAddedColumns) {
    // Names come from the fixed table above; nothing here is outside text.
    auto present = query(db, fmt::format("SELECT 1 FROM pragma_table_info('{}') WHERE name = ?1", c.table),
                         {std::string(c.column)});
    if (!present) return std::unexpected(present.error());
    if (!present->empty()) continue;
    // SQLite's ADD COLUMN has no IF NOT EXISTS and fails on a column that is already there, hence
    // the lookup before it.
    std::string alter = fmt::format("ALTER TABLE {} ADD COLUMN {} {}", c.table, c.column, c.declaration);
    if (auto added = exec(db.handle, alter.c_str()); !added) return added;
  }
  // Devices that got their token before the issue time was kept.
  auto issued = query(db,
                      "UPDATE devices SET token_issued_at = claimed_at WHERE token_hash IS NOT NULL AND "
                      "token_issued_at IS NULL");
  if (!issued) return std::unexpected(issued.error());
  return exec(db.handle, kLateIndexes);
}

// The file holds password hashes and the key that signs sessions: only its owner may read it.
std::expected<void, std::string> create_private_file(const std::string& path) {
  // The mode given here counts only when the file is created; an existing file keeps its own until
  // fchmod below.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("db: cannot open {}: {}", path, std::strerror(errno)));
  // A file an older version made with the umask's mode is narrowed too.
  if (::fchmod(fd, 0600) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("db: cannot make {} private: {}", path, std::strerror(e)));
  }
  ::close(fd);
  return {};
}

}  // namespace

Db::~Db() {
  // sqlite3_close refuses while statements are unfinalized, so code that prepares one must
  // finalize it, as query does on each path. The handle can be set even after a failed open, and
  // is then released here too.
  if (handle) sqlite3_close(handle);
}

std::expected<std::unique_ptr<Db>, std::string> open_db(const std::string& path) {
  auto db = std::make_unique<Db>();
  // Done before SQLite opens the path, so that SQLite does not create the file itself with a wider
  // mode. An in-memory database has no file to protect.
  if (!path.empty())
    if (auto created = create_private_file(path); !created) return std::unexpected(created.error());
  // FULLMUTEX guards single SQLite calls. It does not replace Db::mutex, which has to cover a
  // whole transaction and a statement together with its change count.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db->handle, flags, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db->handle));
  // Waits up to 5000 ms for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db->handle, 5000);
  // Registered before any other statement, because an existing file already has triggers that call
  // it.
  if (sqlite3_create_function_v2(db->handle, "orvanta_nudge", 2, SQLITE_UTF8, db.get(), nudge_function,
                                 nullptr, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db->handle));
  sqlite3_rollback_hook(db->handle, drop_nudges, db.get());
  // Needed on each open, not just the first: foreign_keys is a setting of the connection and is
  // not stored in the file.
  if (auto schema = exec(db->handle, kSchema); !schema) return std::unexpected(schema.error());
  if (auto added = add_missing_columns(*db); !added) return std::unexpected(added.error());
  if (auto triggers = exec(db->handle, kNudgeTriggers); !triggers) return std::unexpected(triggers.error());
  return db;
}

std::expected<std::vector<Row>, std::string> query(Db& db, std::string_view sql,
                                                   const std::vector<Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  // The length is passed because a string_view need not end in NUL. Just the first statement of
  // sql is compiled.
  if (sqlite3_prepare_v2(db.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db.handle));
  // params[0] binds to ?1. A parameter used twice in the SQL, such as ?2, is bound once; one
  // without a value stays NULL, and a surplus value is an error.
  for (size_t i = 0; i < params.size(); ++i) {
    if (bind(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(db_error(db.handle));
    }
  }
  auto rows = run(db.handle, stmt);
  sqlite3_finalize(stmt);
  // Outside a transaction a failed statement undoes itself, so nudges its triggers queued must not
  // go out. Inside one, the list waits for the COMMIT or ROLLBACK.
  if (!rows && sqlite3_get_autocommit(db.handle))
    db.pending_nudges.clear();  // the statement's change is gone
  deliver_nudges(db);
  return rows;
}

// Call it straight after the statement in question, under the same lock. SQLite leaves the count
// alone on a SELECT and does not include rows changed by triggers.
int64_t changes(Db& db) {
  return sqlite3_changes64(db.handle);
}

// Nothing is converted: an integer column gives the fallback, not its digits.
std::string text_or(const Value& v, std::string fallback) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

std::optional<std::string> opt_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

int64_t int_or(const Value& v, int64_t fallback) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return fallback;
}

// Keeps NULL apart from 0, which int_or with its default would merge.
std::optional<int64_t> opt_int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

}  // namespace orvanta::devbackend
