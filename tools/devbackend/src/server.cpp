#include "server.h"

#include <fmt/core.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "crypto.h"
#include "routes.h"

namespace orvanta::devbackend {
namespace {

constexpr const char* kHost = "127.0.0.1";
// Diagnostics bundles ride along with support tickets; nothing the agent sends comes near this.
constexpr size_t kMaxBodyBytes = 8 << 20;
constexpr auto kStartTimeout = std::chrono::seconds(5);

int64_t system_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

int64_t Context::now() const {
  return options.clock ? options.clock() : system_now();
}

void Context::log(const std::string& line) const {
  if (options.log) return options.log(line);
  fmt::print(stderr, "devbackend: {}\n", line);
}

Signer Context::signer() const {
  return Signer{.secret = jwt_secret, .issuer = fmt::format("http://{}:{}/auth/v1", kHost, port.load())};
}

std::expected<std::unique_ptr<RunningBackend>, std::string> RunningBackend::start(Options options,
                                                                                  uint16_t port) {
  std::unique_ptr<RunningBackend> b(new RunningBackend());
  auto db = open_db(options.db_path);
  if (!db) return std::unexpected(db.error());
  // A key per run: a page or program that learnt an earlier run's key cannot use it against this one.
  if (options.anon_key.empty()) options.anon_key = "orvanta-local-" + random_hex(16);
  if (options.dashboard_dir.empty()) options.dashboard_dir = DEVBACKEND_DASHBOARD_DIR;
  auto secret = jwt_secret(**db);
  if (!secret) return std::unexpected(secret.error());
  if (options.account) {
    const Account& a = *options.account;
    int64_t now = options.clock ? options.clock() : system_now();
    if (auto made = ensure_account(**db, now, options.password_iterations, a.email, a.password); !made)
      return std::unexpected("account: " + made.error());
  }
  b->context_.options = std::move(options);
  b->context_.db = std::move(*db);
  b->context_.jwt_secret = std::move(*secret);
  b->server_ = std::make_unique<httplib::Server>();
  b->server_->set_payload_max_length(kMaxBodyBytes);
  install_routes(*b->server_, b->context_);
  int bound =
      port == 0 ? b->server_->bind_to_any_port(kHost) : (b->server_->bind_to_port(kHost, port) ? port : -1);
  if (bound <= 0) return std::unexpected(fmt::format("cannot listen on {}:{}", kHost, port));
  b->context_.port = bound;
  b->listener_ = std::thread([srv = b->server_.get()] { srv->listen_after_bind(); });
  // stop() only takes effect once the listener runs; wait for it so that an early stop cannot be lost.
  auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (!b->server_->is_running() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!b->server_->is_running()) return std::unexpected("listener did not start");
  return b;
}

RunningBackend::~RunningBackend() {
  stop();
}

std::string RunningBackend::url() const {
  return fmt::format("http://{}:{}", kHost, port());
}

void RunningBackend::stop() {
  if (!server_) return;
  if (server_->is_running()) server_->stop();
  if (listener_.joinable()) listener_.join();
}

}  // namespace orvanta::devbackend
