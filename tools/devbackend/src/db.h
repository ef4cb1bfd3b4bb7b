#pragma once
// A thin layer over one SQLite connection. Statements take positional parameters only; no SQL is ever built
// from values.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct sqlite3;

// Yields the value of a std::expected, or returns its error from the enclosing function (a statement
// expression, as GCC and Clang have it); TRY_VOID for an expected without a value.
#define TRY(...)                                                              \
  ({                                                                          \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
    std::move(*try_result_);                                                  \
  })
#define TRY_VOID(...)                                                         \
  do {                                                                        \
    auto&& try_result_ = (__VA_ARGS__);                                       \
    if (!try_result_) return std::unexpected(std::move(try_result_.error())); \
  } while (false)

namespace orvanta::devbackend {

using Value = std::variant<std::nullptr_t, int64_t, std::string>;
using Row = std::vector<Value>;

// A broadcast with no data on a device's own topic: what the deployable backend's triggers send through
// realtime.send when a command is queued or cancelled ("commands") and when a device is renamed or removed
// ("device"). Triggers of the same names and conditions make them here.
struct Nudge {
  std::string topic;  // "device:" + hex(sha256("orvanta-nudge:" + token_hash))
  std::string event;
};

struct Db {
  sqlite3* handle = nullptr;
  // One connection for the whole server: every operation takes this lock for its whole transaction.
  std::mutex mutex;
  // Made by the triggers, handed to on_nudge once their change is committed (dropped when it is rolled back).
  // Called with the lock held.
  std::vector<Nudge> pending_nudges;
  std::function<void(const Nudge&)> on_nudge;
  ~Db();
};

// Opens (creating) the database file at path, or a private in-memory database when path is empty, and
// creates the schema.
std::expected<std::unique_ptr<Db>, std::string> open_db(const std::string& path);

// Runs sql with params bound to ?1, ?2, ... and returns every result row. The caller holds db.mutex.
std::expected<std::vector<Row>, std::string> query(Db& db, std::string_view sql,
                                                   const std::vector<Value>& params = {});

// Rows changed by the last statement.
int64_t changes(Db& db);

// Runs body inside BEGIN IMMEDIATE ... COMMIT, rolling back when it fails. The caller holds db.mutex.
template <class T, class Body>
std::expected<T, std::string> in_transaction(Db& db, Body&& body) {
  if (auto begin = query(db, "BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
  std::expected<T, std::string> result = body();
  auto end = query(db, result ? "COMMIT" : "ROLLBACK");
  if (result && !end) return std::unexpected(end.error());
  return result;
}

// Column accessors: the value if the column has that type, else the fallback.
std::string text_or(const Value& v, std::string fallback = {});
std::optional<std::string> opt_text(const Value& v);
int64_t int_or(const Value& v, int64_t fallback = 0);
std::optional<int64_t> opt_int(const Value& v);

}  // namespace orvanta::devbackend
