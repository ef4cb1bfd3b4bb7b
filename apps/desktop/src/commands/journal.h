#pragma once
// The command journal: every accepted remote command keyed by its nonce. It is the replay guard (a nonce
// that is already present is refused) and a local audit trail. Only the command-loop thread uses it.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/app.h"

struct sqlite3;

namespace orvanta::journal {

inline constexpr const char* kFileName = "journal.db";
// The commands the owner sent and what became of them: the user's alone.
inline constexpr mode_t kFileMode = 0600;

// Before any other use of SQLite in the process, while it has one thread: connections then take page-cache
// memory as they need it, not SQLite's bulk start of some 80 KiB, for a journal of a few pages.
void configure_library();

class Store {
 public:
  // journal.db in the data directory, which is created with its missing parents.
  static std::expected<Store, std::string> open(const AppHandle& app);
  static std::expected<Store, std::string> open_file(const std::filesystem::path& file);

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  ~Store();

  // true = inserted, false = the nonce was already present.
  std::expected<bool, std::string> record_received(const std::string& nonce, const std::string& command_id,
                                                   const std::string& action);
  // Moves only a "received" row.
  std::expected<void, std::string> mark_running(const std::string& nonce);
  std::expected<void, std::string> mark_terminal(const std::string& nonce, const std::string& status,
                                                 const std::optional<std::string>& error_code,
                                                 const std::optional<std::string>& error_message);
  // true when a row still "received" or "running" became "cancelled".
  std::expected<bool, std::string> mark_cancelled_by_command_id(const std::string& command_id);
  // Rows left "received" or "running" by an earlier run become "interrupted"; returns how many.
  std::expected<uint64_t, std::string> reconcile_interrupted();
  // Deletes rows received more than age_secs ago; returns how many.
  std::expected<uint64_t, std::string> prune_older_than_secs(uint64_t age_secs);
  // Gives back the pages the connection caches; they are read again when next needed.
  void release_memory();

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace orvanta::journal
