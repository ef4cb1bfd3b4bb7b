#pragma once
// A real PostgreSQL 15 for the backend's tests and benchmark: a server of its own in a temporary directory,
// reached over a unix socket there; connections through libpq with positional parameters only; and the
// project as Supabase would hold it (the bootstrap, then the migrations) in a template database that each
// test copies.
#include <libpq-fe.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::backend::testing {

using Json = nlohmann::json;
using Cell = std::optional<std::string>;
using Rows = std::vector<std::vector<Cell>>;

// An error as the server reports it; PostgREST passes these four fields on.
struct SqlError {
  std::string code;  // SQLSTATE
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> hint;
};

std::string describe(const SqlError& e);

class Conn {
 public:
  static std::expected<Conn, std::string> open(const std::string& conninfo);
  Conn(Conn&& other) noexcept;
  Conn& operator=(Conn&& other) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // One statement with $1… parameters (text format; nullopt is NULL).
  std::expected<Rows, SqlError> run(const std::string& sql, const std::vector<Cell>& params = {});
  std::expected<Rows, std::string> query(const std::string& sql, const std::vector<Cell>& params = {});
  // A whole script (several statements, no parameters): migrations and the bootstrap.
  std::expected<void, std::string> script(const std::string& sql);
  // The first column of the first row, which must be there and not NULL.
  std::expected<std::string, std::string> value(const std::string& sql, const std::vector<Cell>& params = {});

 private:
  explicit Conn(PGconn* c) : conn_(c) {}
  PGconn* conn_ = nullptr;
};

struct ServerSettings {
  std::vector<std::string> settings;  // "name=value", passed as -c name=value
};

class PgServer {
 public:
  // initdb and start in a fresh temporary directory. As root, the server runs as "nobody" (PostgreSQL refuses
  // root) and dies with this process, so a crashed test leaves no server behind.
  static std::expected<std::unique_ptr<PgServer>, std::string> start(const ServerSettings& extra = {});
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  std::string conninfo(const std::string& dbname) const;
  std::expected<Conn, std::string> connect(const std::string& dbname) const;
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  PgServer() = default;
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

std::filesystem::path backend_dir();
std::vector<std::filesystem::path> migration_files();
std::string read_text(const std::filesystem::path& path);
// Runs the bootstrap (what a Supabase project has before any migration) on an empty database.
std::expected<void, std::string> apply_bootstrap(Conn& conn);
std::expected<void, std::string> apply_migrations(Conn& conn);

// The process's shared server, started on first use; stopped by stop_shared_server (from main).
PgServer& shared_server();
void stop_shared_server();
// A fresh database copied from the template (bootstrap plus the migrations applied twice); returns its name.
std::string fresh_database();

}  // namespace orvanta::backend::testing
