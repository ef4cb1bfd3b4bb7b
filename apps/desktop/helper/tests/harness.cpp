/*
 * Provides the machinery for running a daemon in a test: a temporary directory with a fake pmset,
 * a log kept in memory, and a socket client with time limits. Harness::start() opens the daemon
 * from the current configuration and serves it on a thread, which stop() ends and joins. The log
 * is shared with the daemon's threads under a mutex, while pmset runs are read back from a file
 * that the script appends to. Waiting is done by polling against a deadline, so a daemon that
 * hangs fails a check instead of blocking the test.
 */
#include "harness.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

namespace orvanta::helperd::testing {

// The condition is tested before the clock, so it is evaluated at least once and once more after
// the final sleep.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Builds a log entry as the sink receives it, prefix and newline included, for exact comparison.
std::string line(std::string_view text) {
  return std::string(kLogPrefix) + std::string(text) + "\n";
}

struct LogCapture::Store {
  mutable std::mutex mutex;
  std::vector<std::string> lines;
};

LogCapture::LogCapture() : store_(std::make_shared<Store>()) {}

LogSink LogCapture::sink() const {
  // The sink shares ownership of the store, so it stays valid wherever the daemon copies it, even
  // after the LogCapture is gone.
  return [store = store_](std::string_view text) {
    std::lock_guard lock(store->mutex);
    store->lines.emplace_back(text);
  };
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(store_->mutex);
  // Returns a copy made under the lock, so the caller can walk it while the daemon goes on
  // logging.
  return store_->lines;
}

bool LogCapture::has(std::string_view full_line) const {
  std::lock_guard lock(store_->mutex);
  return std::ranges::find(store_->lines, full_line) != store_->lines.end();
}

bool LogCapture::wait_for(std::string_view full_line, std::chrono::milliseconds limit) const {
  return eventually([&] { return has(full_line); }, limit);
}

std::size_t LogCapture::count_containing(std::string_view part) const {
  std::lock_guard lock(store_->mutex);
  return static_cast<std::size_t>(std::ranges::count_if(
      store_->lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// The snippet lowers the number in the file and fails while it is above 0; a missing file counts
// as 0. Starting from 2 it fails twice and then succeeds.
std::string fail_while_counted(const std::filesystem::path& counter) {
  const std::string file = "'" + counter.string() + "'";
  return "n=$(cat " + file + " 2>/dev/null || echo 0); [ \"$n\" -gt 0 ] || exit 0; echo $((n - 1)) > " +
         file + "; exit 1";
}

void set_count(const std::filesystem::path& counter, int n) {
  std::ofstream(counter, std::ios::trunc) << n << "\n";
}

// Lets the test program itself pass as the agent: its own uid, its own executable, and that file's
// actual owner.
PeerPolicy own_policy() {
  PeerPolicy policy = default_peer_policy();
  policy.allowed_uids = {getuid()};
  policy.allowed_group.clear();
  policy.agent_executable = std::filesystem::read_symlink("/proc/self/exe");
  struct stat st {};
  if (::stat(policy.agent_executable.c_str(), &st) == 0) {
    policy.agent_owner = st.st_uid;
    // The test binary stands in for the agent, so it must be protected as the agent is.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) ::chmod(policy.agent_executable.c_str(), st.st_mode & 0755);
  }
  return policy;
}

Harness::Harness() {
  // mkdtemp() overwrites the X characters in place, so it needs a writable string.
  std::string pattern = (std::filesystem::temp_directory_path() / "orvanta-helperd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = pattern;
  record_ = dir / "pmset.calls";
  // The periods of the background work are short to keep tests quick. The limits are long enough
  // that a test has to lower the one it wants to see reached.
  config = Config{
      .socket_dir = dir / "run" / "com.orvanta.helper",
      .socket_path = dir / "run" / "com.orvanta.helper" / "sock",
      .socket_dir_owner = geteuid(),
      .pmset = dir / "pmset",
      .pmset_timeout = 3s,
      .peer = own_policy(),
      .lease_timeout = 10s,
      .max_session = 1h,
      .watchdog_period = 20ms,
      .max_connections = 64,
      .max_connections_per_uid = 0,
      .first_frame_timeout = 5s,
      .idle_timeout = 10s,
      .write_timeout = 5s,
      .accept_backoff = 10ms,
      .log = logs.sink(),
  };
  fake_pmset({});
}

Harness::~Harness() {
  // The server thread must have ended before its files are removed and the members it uses are
  // destroyed.
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

void Harness::fake_pmset(const FakePmset& fake) {
  const auto path = dir / "pmset";
  {
    // The arguments are recorded before the chosen command runs, so a run that hangs or fails is
    // listed too. The inner scope closes the file first, as Linux refuses to execute a file that
    // is open for writing.
    std::ofstream script(path, std::ios::trunc);
    script << "#!/bin/sh\n"
           << "printf '%s\\n' \"$*\" >> '" << record_.string() << "'\n"
           << "if [ \"$3\" = 1 ]; then\n  " << fake.on_enable << "\nelse\n  " << fake.on_restore << "\nfi\n";
  }
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::optional<std::string> Harness::start() {
  auto opened = Daemon::open(config);
  if (!opened) return opened.error();
  daemon_ = std::move(*opened);
  // The thread holds a plain pointer, which is why stop() joins it before it releases the daemon.
  server_ = std::thread([d = daemon_.get()] { d->serve(); });
  return std::nullopt;
}

void Harness::stop() {
  if (!daemon_) return;
  daemon_->stop();
  if (server_.joinable()) server_.join();
  daemon_.reset();
}

std::vector<std::string> Harness::pmset_calls() const {
  std::vector<std::string> calls;
  std::ifstream in(record_);
  for (std::string l; std::getline(in, l);) calls.push_back(l);
  return calls;
}

Client::Client(const std::filesystem::path& socket) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A failed connection leaves the descriptor at -1. Later sends then return false, and exchange()
  // gives an empty string.
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() {
  close();
}

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the whole
    // test program.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void Client::shutdown_write() {
  ::shutdown(fd_, SHUT_WR);
}

// Returns true once bytes were added to the buffer. On false, `closed` separates the daemon's
// close from a timeout or another error.
bool Client::fill(std::chrono::steady_clock::time_point deadline, bool* closed) {
  *closed = false;
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[4096];
    const ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *closed = n == 0 || errno == ECONNRESET;  // closed by the daemon, possibly with our bytes unread
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> Client::read_line(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The buffer is searched before the socket is read, so replies that arrived together come out
    // one per call.
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string out = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return out;
    }
    bool closed = false;
    if (!fill(deadline, &closed)) return std::nullopt;
  }
}

std::string Client::exchange(std::string_view frame) {
  // A failed send, a timeout and a close without an answer all come back as an empty string.
  if (!send(std::string(frame) + "\n")) return {};
  return read_line().value_or("");
}

std::optional<std::string> Client::rest_until_closed(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool closed = false;
    if (!fill(deadline, &closed)) {
      if (!closed) return std::nullopt;
      std::string out;
      // Hands over bytes that earlier reads left in the buffer as well, and empties it.
      out.swap(buffer_);
      return out;
    }
  }
}

}  // namespace orvanta::helperd::testing
