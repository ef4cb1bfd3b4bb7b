/*
 * Keeps one SQLite row per nonce and moves it from "received" through "running" to a final status.
 * The Store methods that change rows each run one fixed statement through execute, and the
 * changed-row count it returns tells them whether a row was inserted or updated. Which status
 * changes are allowed is decided by the WHERE clauses, not by C++ code, so an update that matches
 * no row is not an error. A Store owns its connection alone: it can be moved but not copied, and
 * closes the handle when destroyed.
 */
#include "commands/journal.h"

#include <unistd.h>

#include <sqlite3.h>

#include <initializer_list>
#include <memory>
#include <utility>

#include "base/files.h"

namespace orvanta::journal {
namespace {

// How long SQLite keeps retrying while another connection holds a lock, before the statement fails
// as busy.
constexpr int kBusyTimeoutMs = 5000;

// Run on every open. IF NOT EXISTS leaves an existing table as it is, so a column added here does
// not reach a file created earlier. The indexes serve pruning by received_at and cancelling by
// command_id.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS command_journal ("
    " nonce TEXT PRIMARY KEY,"
    " command_id TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " status TEXT NOT NULL,"
    " received_at TEXT NOT NULL DEFAULT (datetime('now')),"
    " started_at TEXT,"
    " completed_at TEXT,"
    " error_code TEXT,"
    " error_message TEXT"
    ");"
    "CREATE INDEX IF NOT EXISTS command_journal_received_at_idx ON command_journal (received_at);"
    "CREATE INDEX IF NOT EXISTS command_journal_command_id_idx ON command_journal (command_id);";

// A nonce already present violates the primary key; OR IGNORE turns that into zero changed rows
// instead of an error.
constexpr const char* kRecordReceived =
    "INSERT OR IGNORE INTO command_journal (nonce, command_id, action, status) VALUES (?1, ?2, ?3, ?4)";
// The status test keeps a row that was already cancelled or finished from going back to "running".
constexpr const char* kMarkRunning =
    "UPDATE command_journal SET status = ?2, started_at = datetime('now') WHERE nonce = ?1 AND status = ?3";
// Matches on the nonce alone, so a row can also finish straight from "received", as when a pending
// action is skipped.
constexpr const char* kMarkTerminal =
    "UPDATE command_journal SET status = ?2, completed_at = datetime('now'), error_code = ?3, "
    "error_message = ?4 WHERE nonce = ?1";
constexpr const char* kMarkCancelled =
    "UPDATE command_journal SET status = ?2, completed_at = datetime('now') WHERE command_id = ?1 AND status "
    "IN (?3, ?4)";
constexpr const char* kReconcile =
    "UPDATE command_journal SET status = ?1, completed_at = datetime('now') WHERE status IN (?2, ?3)";
// The parameter is a date modifier such as "-86400 seconds". Both sides have datetime's
// fixed-width UTC format, so comparing them as text is comparing them in time.
constexpr const char* kPrune = "DELETE FROM command_journal WHERE received_at < datetime('now', ?1)";

using Param = std::optional<std::string>;

std::string errmsg(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// Prepares, binds every parameter as text (NULL when absent), steps once; returns the changed-row count.
std::expected<uint64_t, std::string> execute(sqlite3* db, const char* sql,
                                             std::initializer_list<Param> params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return std::unexpected(errmsg(db));
  // Finalizes the statement on every return from here on. Left open, it would also make
  // sqlite3_close refuse to close the connection.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, sqlite3_finalize);
  int index = 1;
  // Placeholders count from 1, so the order of the list must match ?1, ?2 and so on in the SQL.
  // SQLITE_TRANSIENT makes SQLite copy the text at once.
  for (const Param& p : params) {
    int rc = p ? sqlite3_bind_text(raw, index, p->data(), static_cast<int>(p->size()), SQLITE_TRANSIENT)
               : sqlite3_bind_null(raw, index);
    if (rc != SQLITE_OK) return std::unexpected(errmsg(db));
    ++index;
  }
  int rc = sqlite3_step(raw);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(errmsg(db));
  // Meaningful only for INSERT, UPDATE and DELETE: after any other statement SQLite still reports
  // the count of an earlier one.
  return static_cast<uint64_t>(sqlite3_changes(db));
}

}  // namespace

// Has an effect only before SQLite is initialized; later calls are refused, and the result is
// ignored here.
void configure_library() {
  (void)sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0);
}

std::expected<Store, std::string> Store::open(const AppHandle& app) {
  auto file = data_file(app, kFileName);
  if (!file) return std::unexpected(file.error());
  return open_file(*file);
}

std::expected<Store, std::string> Store::open_file(const std::filesystem::path& file) {
  // Created (or brought) to owner-only before SQLite opens it; SQLite gives its journal files the same mode.
  auto created = files::open_append(file, kFileMode);
  if (!created) return std::unexpected(created.error() + ": " + file.string());
  ::close(*created);
  // The descriptor above is closed before SQLite opens the file, because on POSIX systems closing
  // any descriptor of a file drops the locks the process holds on it.
  sqlite3* db = nullptr;
  // One thread owns the connection, so SQLite's own per-connection mutex is left out.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  Store store(db);  // closes the handle on every failure path below
  // SQLite usually returns a handle even when opening fails, and it holds the message. Without a
  // handle, only the text for the result code is left.
  if (rc != SQLITE_OK) {
    return std::unexpected(db ? errmsg(db) + ": " + file.string() : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  // A journal of a few hundred rows needs neither SQLite's per-connection lookaside slots nor its default
  // two-megabyte page cache.
  sqlite3_db_config(db, SQLITE_DBCONFIG_LOOKASIDE, nullptr, 0, 0);
  (void)sqlite3_exec(db, "PRAGMA cache_size = -64", nullptr, nullptr, nullptr);
  // Set before the schema runs, so that creating the tables also waits for a lock.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  if (sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(errmsg(db));
  return store;
}

// Emptying the source leaves one owner. Otherwise the local Store in open_file would close the
// handle it has just handed to its caller.
Store::Store(Store&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Store& Store::operator=(Store&& other) noexcept {
  // Without this test, a self-move would close the handle and then keep it.
  if (this != &other) {
    if (db_) sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

std::expected<bool, std::string> Store::record_received(const std::string& nonce,
                                                        const std::string& command_id,
                                                        const std::string& action) {
  auto n = execute(db_, kRecordReceived, {nonce, command_id, action, "received"});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

std::expected<void, std::string> Store::mark_running(const std::string& nonce) {
  auto n = execute(db_, kMarkRunning, {nonce, "running", "received"});
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<void, std::string> Store::mark_terminal(const std::string& nonce, const std::string& status,
                                                      const std::optional<std::string>& error_code,
                                                      const std::optional<std::string>& error_message) {
  auto n = execute(db_, kMarkTerminal, {nonce, status, error_code, error_message});
  if (!n) return std::unexpected(n.error());
  return {};
}

std::expected<bool, std::string> Store::mark_cancelled_by_command_id(const std::string& command_id) {
  auto n = execute(db_, kMarkCancelled, {command_id, "cancelled", "received", "running"});
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Does not tell this run's rows from earlier ones, so it has to run before new commands are
// recorded.
std::expected<uint64_t, std::string> Store::reconcile_interrupted() {
  return execute(db_, kReconcile, {"interrupted", "received", "running"});
}

// A deleted row takes its nonce with it, and record_received then treats that nonce as new. The
// age thus sets how far back repeats are recognised.
std::expected<uint64_t, std::string> Store::prune_older_than_secs(uint64_t age_secs) {
  return execute(db_, kPrune, {"-" + std::to_string(age_secs) + " seconds"});
}

void Store::release_memory() {
  if (db_) (void)sqlite3_db_release_memory(db_);
}

}  // namespace orvanta::journal
