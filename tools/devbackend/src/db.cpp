/*
 * Opens one SQLite connection, creates the tables on it, and carries values between Value variants
 * and statement parameters or result columns. query prepares a statement, binds its parameters,
 * lets run step it to the end and finalizes it, so no statement outlives the call. Failures come
 * back as strings starting with "db: ", mostly built from the connection's latest error. Nothing
 * here takes the Db mutex: callers hold it, which also ties the error text and the changed-row
 * count to the statement just run.
 */
#include "db.h"

#include <fmt/core.h>
#include <sqlite3.h>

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
  device_id TEXT);
CREATE INDEX IF NOT EXISTS pairings_code ON pairings(code);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  display_name TEXT,
  platform TEXT NOT NULL,
  token_hash TEXT UNIQUE,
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
)sql";

// The message describes the connection's most recent failure, so read it before running anything
// else there. The handle is null when SQLite could not allocate a connection at all.
std::string db_error(sqlite3* h) {
  return fmt::format("db: {}", h ? sqlite3_errmsg(h) : "out of memory");
}

int bind(sqlite3_stmt* stmt, int index, const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return sqlite3_bind_int64(stmt, index, *i);
  // SQLITE_TRANSIENT makes SQLite take its own copy, so the string need not outlive this call.
  if (auto* s = std::get_if<std::string>(&v))
    return sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
  return sqlite3_bind_null(stmt, index);
}

Value column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_NULL:
      return nullptr;
    default: {
      // The pointer is fetched before the byte count because sqlite3_column_text may convert the
      // value, and the count then describes the converted text. Taking the length from SQLite also
      // keeps embedded zero bytes.
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(p ? p : "", static_cast<size_t>(sqlite3_column_bytes(stmt, i)));
    }
  }
}

// A statement without result columns, such as an UPDATE, reaches SQLITE_DONE without a row and
// yields an empty vector. An error partway drops the rows gathered so far.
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

}  // namespace

// sqlite3_close refuses while statements are still open; query finalizes its own before returning.
Db::~Db() {
  if (handle) sqlite3_close(handle);
}

std::expected<std::unique_ptr<Db>, std::string> open_db(const std::string& path) {
  auto db = std::make_unique<Db>();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  // A failed open usually still leaves a handle that carries the error text. db already owns it,
  // so the early return closes it.
  if (sqlite3_open_v2(path.empty() ? ":memory:" : path.c_str(), &db->handle, flags, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db->handle));
  sqlite3_busy_timeout(db->handle, 5000);
  char* message = nullptr;
  // This has to run on every open, since foreign_keys is a setting of the connection and not of
  // the file. IF NOT EXISTS leaves tables that are already there as they are, columns included.
  if (sqlite3_exec(db->handle, kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string error = fmt::format("db: schema: {}", message ? message : "unknown error");
    sqlite3_free(message);
    return std::unexpected(error);
  }
  return db;
}

std::expected<std::vector<Row>, std::string> query(Db& db, std::string_view sql,
                                                   const std::vector<Value>& params) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db.handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
    return std::unexpected(db_error(db.handle));
  for (size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] becomes ?1.
    if (bind(stmt, static_cast<int>(i + 1), params[i]) != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return std::unexpected(db_error(db.handle));
    }
  }
  auto rows = run(db.handle, stmt);
  sqlite3_finalize(stmt);
  return rows;
}

// A SELECT does not reset this count, so call it directly after the write it is meant to measure.
int64_t changes(Db& db) {
  return sqlite3_changes64(db.handle);
}

std::string text_or(const Value& v, std::string fallback) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return fallback;
}

// NULL becomes nullopt, which keeps a missing value apart from an empty string.
std::optional<std::string> opt_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}

int64_t int_or(const Value& v, int64_t fallback) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return fallback;
}

std::optional<int64_t> opt_int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

}  // namespace orvanta::devbackend
