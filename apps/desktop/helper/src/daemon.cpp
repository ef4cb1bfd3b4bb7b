#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/fd.h"
#include "base/text.h"
#include "peer.h"
#include "pmset.h"
#include "protocol.h"
#include "session.h"
#include "stream.h"

namespace orvanta::helperd {

using namespace std::chrono_literals;

// The longest wait between two tries of a failed restore.
inline constexpr Duration kRestoreRetryCap = 64s;

struct Daemon::State {
  explicit State(Config c)
      : config(std::move(c)), log(config.log), pmset{config.pmset, config.pmset_timeout} {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (int fd : {listen_fd, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const Config config;
  const Logger log;
  const Pmset pmset;
  SessionSlot slot;
  std::atomic<std::uint64_t> next_conn{0};
  int listen_fd = -1;
  int wake_read = -1;  // readable once stop() was called
  int wake_write = -1;

  // Book-keeping of the daemon's own threads, apart from the session slot and never held with its mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, std::optional<uid_t>> open_conns;  // write handle → peer uid, for connections with a thread
  bool stopping = false;
  bool watchdog_running = false;
};

namespace {

using State = Daemon::State;

bool set_flags(int fd, bool cloexec, bool nonblocking) {
  const int fd_flags = ::fcntl(fd, F_GETFD);
  const int fl_flags = ::fcntl(fd, F_GETFL);
  if (fd_flags < 0 || fl_flags < 0) return false;
  return ::fcntl(fd, F_SETFD, cloexec ? fd_flags | FD_CLOEXEC : fd_flags & ~FD_CLOEXEC) == 0 &&
         ::fcntl(fd, F_SETFL, nonblocking ? fl_flags | O_NONBLOCK : fl_flags & ~O_NONBLOCK) == 0;
}

int accept_connection(int listen_fd) {
#if defined(__linux__)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return fd;
  // BSD sockets inherit O_NONBLOCK from the listener; connections are served with blocking reads.
  if (!set_flags(fd, true, false)) {
    close_keeping_errno(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
  return fd;
#endif
}

void set_send_timeout(int fd, Duration timeout) {
  if (timeout <= Duration::zero()) return;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits for the backoff, or less if stop() is called meanwhile.
void pause(const State& st) {
  pollfd p{st.wake_read, POLLIN, 0};
  ::poll(&p, 1,
         static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(st.config.accept_backoff).count()));
}

void forget(State& st, int fd) {
  {
    std::lock_guard lock(st.mutex);
    st.open_conns.erase(fd);
  }
  st.changed.notify_all();
}

// Restores sleep; the caller holds the slot's mutex. A failed run is not forgotten: the watchdog retries it.
void restore_locked(State& st) {
  if (restore_sleep(st.pmset, st.log)) {
    st.slot.pending_restore.reset();
    return;
  }
  st.slot.pending_restore =
      retry_after(st.slot.pending_restore, UptimeClock::now(), st.config.watchdog_period, kRestoreRetryCap);
}

Response enable(State& st, Instant now, std::uint64_t conn_id, pid_t pid) {
  // pmset runs under the slot's mutex: were it outside, a "disable" whose pmset ran before this one could
  // clear the new session afterwards and leave disable-sleep on with nothing left to switch it off.
  std::lock_guard lock(st.slot.mutex);
  const auto run = run_pmset(st.pmset, kDisableSleep);
  if (!run) {
    const auto& failure = run.error();
    return Response::failure(failure.started ? failure.text
                                             : fmt::format("pmset spawn failed: {}", failure.text));
  }
  if (!exited_zero(*run)) {
    return Response::failure(fmt::format("pmset {} exited {}", args_text(kDisableSleep), status_text(*run)));
  }
  st.log("enabled (pmset {})", args_text(kDisableSleep));
  st.slot.session = Session{.enabled_at = now, .renewed_at = now, .owner_conn = conn_id, .agent_pid = pid};
  st.slot.pending_restore.reset();  // the setting is on now, and owned
  return Response::success();
}

// `was_owner`: this connection enabled a session once. Its lease may since have been replaced by another
// connection's.
Response perform(State& st, RequestOp op, Instant now, std::uint64_t conn_id, pid_t pid, bool& was_owner) {
  switch (op) {
    case RequestOp::enable: {
      Response r = enable(st, now, conn_id, pid);
      was_owner = was_owner || r.ok;
      return r;
    }
    case RequestOp::ping: {
      std::lock_guard lock(st.slot.mutex);
      if (!st.slot.session) return Response::failure("no active session");
      if (st.slot.session->owner_conn != conn_id) return Response::failure("not the lease owner");
      st.slot.session->renewed_at = now;
      return Response::success();
    }
    case RequestOp::disable: {
      std::lock_guard lock(st.slot.mutex);  // for the same reason as "enable"
      // A replaced lease's renewal sends its "disable" after the successor has enabled; it must not end the
      // successor's session. A connection that never held a lease (the one-shot clear from Settings, the
      // uninstall) still switches the setting off, whoever holds it.
      if (was_owner && st.slot.session && st.slot.session->owner_conn != conn_id) return Response::success();
      restore_locked(st);
      st.slot.session.reset();
      return Response::success();
    }
  }
  return Response::failure("bad request");
}

// Until the next request arrives: a connection that asked nothing yet, or nothing for a long time, only
// holds a thread.
void arm_deadline(FrameReader& reader, Duration window, std::string_view what) {
  if (window <= Duration::zero()) {
    reader.clear_deadline();
    return;
  }
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(window);
  reader.set_deadline(std::chrono::steady_clock::now() + ms, fmt::format("{} {} ms", what, ms.count()));
}

// Answers one non-blank frame; false when the reply could not be written.
bool answer(State& st, const std::string& text, int write_fd, std::uint64_t conn_id, pid_t pid,
            bool& was_owner) {
  const Instant now = UptimeClock::now();
  const auto request = parse_request(text);
  const Response response = request ? perform(st, request->op, now, conn_id, pid, was_owner)
                                    : Response::failure(fmt::format("bad request: {}", request.error()));
  return write_all(write_fd, encode_reply(response));
}

// Reads and answers frames until the stream ends or fails.
void frame_loop(State& st, int read_fd, int write_fd, std::uint64_t conn_id, pid_t pid) {
  FrameReader reader(read_fd);
  bool was_owner = false;
  arm_deadline(reader, st.config.first_frame_timeout, "no request within");
  std::string frame;
  for (;;) {
    const auto byte = reader.next();
    if (!byte) {
      st.log("conn {} read error: {}", conn_id, byte.error());
      return;
    }
    const bool end = *byte == FrameReader::kEnd;
    if (end && frame.empty()) return;
    if (!end && *byte != '\n') {
      frame.push_back(static_cast<char>(*byte));
      if (frame.size() > kMaxFrameBytes) {
        st.log("conn {} read error: control frame exceeds size cap", conn_id);
        return;
      }
      continue;
    }
    const std::string text = text::utf8_lossy(frame);
    frame.clear();
    if (!is_blank(text)) {
      if (!answer(st, text, write_fd, conn_id, pid, was_owner)) return;
      arm_deadline(reader, st.config.idle_timeout, "idle for");
    }
    if (end) return;
  }
}

void handle_conn(std::shared_ptr<State> st, int fd, std::uint64_t conn_id, pid_t pid) {
  const int read_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (read_fd < 0) {
    st->log("conn {} clone failed: {}", conn_id, error_text(errno));
    forget(*st, fd);
    ::close(fd);
    return;
  }
  set_send_timeout(fd, st->config.write_timeout);
  try {
    frame_loop(*st, read_fd, fd, conn_id, pid);
  } catch (...) {
    // Out of memory, in practice. The connection ends as on a read error, so an owner's lease still ends
    // below; logging would need memory too.
  }
  {
    std::lock_guard lock(st->slot.mutex);
    if (st->slot.session && st->slot.session->owner_conn == conn_id) {
      st->log("conn {} closed while owning lease — restoring sleep", conn_id);
      restore_locked(*st);
      st->slot.session.reset();
    }
  }
  forget(*st, fd);  // before close: stop() must never shut down a reused descriptor number
  ::close(read_fd);
  ::close(fd);
}

// Why an authorized connection may not have a thread of its own, or nothing when it may. An empty reason
// (the daemon is stopping) is not worth a log line. Called with st.mutex held.
std::optional<std::string> no_room(const State& st, std::optional<uid_t> uid) {
  if (st.stopping) return std::string();
  const std::size_t open = st.open_conns.size();
  if (open >= st.config.max_connections) return fmt::format("{} connections already open", open);
  const std::size_t per_uid = st.config.max_connections_per_uid;
  if (per_uid == 0) return std::nullopt;
  if (!uid) return std::string("its peer uid cannot be read");
  const auto mine = static_cast<std::size_t>(
      std::ranges::count_if(st.open_conns, [&](const auto& conn) { return conn.second == uid; }));
  if (mine >= per_uid) return fmt::format("{} connections already open for uid {}", mine, *uid);
  return std::nullopt;
}

// Checks the peer on the accept loop's thread, so a refused peer never costs a thread, then hands an
// authorized connection to a thread of its own.
void admit(const std::shared_ptr<State>& st, int fd) {
  const std::uint64_t conn_id = st->next_conn.fetch_add(1);
  if (!verify_peer(fd, st->config.peer, st->log)) {
    st->log("conn {} REJECTED — peer auth failed", conn_id);
    send_refusal(fd);
    ::close(fd);
    return;
  }
  const pid_t pid = peer_pid(fd);
  st->log("conn {} authorized (pid {})", conn_id, pid);

  const std::optional<uid_t> uid = peer_uid(fd);
  std::optional<std::string> refusal;
  {
    std::lock_guard lock(st->mutex);
    refusal = no_room(*st, uid);
    if (!refusal) st->open_conns.emplace(fd, uid);
  }
  if (refusal) {
    if (!refusal->empty()) st->log("conn {} dropped: {}", conn_id, *refusal);
    ::close(fd);
    return;
  }
  try {
    std::thread(handle_conn, st, fd, conn_id, pid).detach();
  } catch (const std::system_error& e) {
    // One connection lost, not the daemon: stopping here would end a healthy lease held on another
    // connection.
    st->log("conn {} dropped: cannot start its thread: {}", conn_id, e.what());
    forget(*st, fd);
    ::close(fd);
  }
}

void watchdog_pass(State& st) {
  const Instant now = UptimeClock::now();
  std::lock_guard lock(st.slot.mutex);
  if (st.slot.session) {
    const auto reason =
        watchdog_reason(*st.slot.session, st.config.lease_timeout, st.config.max_session, now);
    if (!reason) return;
    st.log("watchdog restoring sleep — {}", *reason);
    restore_locked(st);
    st.slot.session.reset();
  } else if (st.slot.pending_restore && now >= st.slot.pending_restore->next_try) {
    st.log("watchdog retrying to restore sleep");
    restore_locked(st);
  }
}

void watchdog(std::shared_ptr<State> st) {
  for (;;) {
    {
      std::unique_lock lock(st->mutex);
      if (st->changed.wait_for(lock, st->config.watchdog_period, [&] { return st->stopping; })) break;
    }
    try {
      watchdog_pass(*st);
    } catch (...) {
      // Out of memory, in practice: the next pass tries again.
    }
  }
  {
    std::lock_guard lock(st->mutex);
    st->watchdog_running = false;
  }
  st->changed.notify_all();
}

std::expected<void, std::string> socket_dir_trusted(const struct stat& dir, uid_t owner) {
  if (S_ISLNK(dir.st_mode)) return std::unexpected(std::string("is a symbolic link"));
  if (!S_ISDIR(dir.st_mode)) return std::unexpected(std::string("is not a directory"));
  if (dir.st_uid != owner)
    return std::unexpected(fmt::format("is owned by uid {}, not uid {}", dir.st_uid, owner));
  if ((dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return std::unexpected(std::string("is writable by group or others"));
  return {};
}

// The socket directory must be the expected owner's alone: whoever else could write to it could replace the
// socket with one of their own. Created 0755 if missing.
std::expected<void, std::string> prepare_socket_dir(const Config& cfg) {
  const auto& dir = cfg.socket_dir;
  std::error_code ec;
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(ec.message());
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(error_text(errno));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(error_text(errno));
  if (auto trusted = socket_dir_trusted(st, cfg.socket_dir_owner); !trusted) {
    return std::unexpected(fmt::format("{} {}", dir.string(), trusted.error()));
  }
  // Others must reach the socket, whatever the umask made of a new directory. Through a descriptor opened
  // without following links, so the mode lands on the directory just checked.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error_text(errno));
  const bool set = ::fchmod(fd, 0755) == 0;
  close_keeping_errno(fd);
  if (!set) return std::unexpected(error_text(errno));
  return {};
}

// Binds with a umask that leaves the socket file 0666, so that every local user may connect: the peer check,
// not the file mode, decides who is served. No chmod by path afterwards, which could follow a replaced path.
int bind_open_to_all(int fd, const sockaddr_un& addr) {
  const mode_t previous = ::umask(0111);
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  const int err = errno;
  ::umask(previous);
  errno = err;
  return bound;
}

std::expected<int, std::string> open_listener(const Config& cfg) {
  if (auto dir = prepare_socket_dir(cfg); !dir) return std::unexpected(dir.error());
  ::unlink(cfg.socket_path.c_str());  // a stale socket of an earlier run; failures show up at bind

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& path = cfg.socket_path.native();
  if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::string("socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return std::unexpected(error_text(errno));
  // Non-blocking so a connection withdrawn between poll and accept cannot stall the loop; close-on-exec so
  // pmset children hold no socket open.
  if (!set_flags(fd, true, true) || bind_open_to_all(fd, addr) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    close_keeping_errno(fd);
    return std::unexpected(error_text(errno));
  }
  return fd;
}

// Whatever is still to restore when the daemon stops: a session whose connection did not end in time, or a
// restore that failed.
void restore_before_exit(State& st) {
  std::lock_guard lock(st.slot.mutex);
  if (!st.slot.session && !st.slot.pending_restore) return;
  st.log("restoring sleep before exit");
  restore_locked(st);
  st.slot.session.reset();
}

}  // namespace

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::open(Config config) {
  auto st = std::make_shared<State>(std::move(config));
  {
    // Before anything else: a setting left on by an earlier run must not outlive it.
    std::lock_guard lock(st->slot.mutex);
    restore_locked(*st);
  }

  int wake[2];
  if (::pipe(wake) != 0)
    return std::unexpected(fmt::format("cannot open control socket: {}", error_text(errno)));
  st->wake_read = wake[0];
  st->wake_write = wake[1];
  if (!set_flags(wake[0], true, true) || !set_flags(wake[1], true, true)) {
    return std::unexpected(fmt::format("cannot open control socket: {}", error_text(errno)));
  }

  const auto listener = open_listener(st->config);
  if (!listener) return std::unexpected(fmt::format("cannot open control socket: {}", listener.error()));
  st->listen_fd = *listener;
  st->log("listening at {}", st->config.socket_path.string());

  st->watchdog_running = true;
  try {
    std::thread(watchdog, st).detach();
  } catch (const std::system_error& e) {
    // Without its watchdog the daemon could not keep its promise; fail like any other start-up failure.
    return std::unexpected(fmt::format("cannot start the watchdog: {}", e.what()));
  }
  return std::unique_ptr<Daemon>(new Daemon(std::move(st)));
}

Daemon::~Daemon() {
  stop();
  std::lock_guard lock(state_->mutex);
  if (state_->listen_fd >= 0) {
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
}

void Daemon::serve() {
  State& st = *state_;
  for (;;) {
    pollfd fds[2] = {{st.listen_fd, POLLIN, 0}, {st.wake_read, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno != EINTR) {
        st.log("accept error: {}", error_text(errno));
        pause(st);
      }
      continue;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int fd = accept_connection(st.listen_fd);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
      st.log("accept error: {}", error_text(err));
      // Out of descriptors or memory the same connection stays queued; retrying at once would only spin.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) pause(st);
      continue;
    }
    admit(state_, fd);
  }
}

void Daemon::stop() {
  State& st = *state_;
  bool first = false;
  {
    std::lock_guard lock(st.mutex);
    if (!st.stopping) {
      first = st.stopping = true;
      for (const auto& conn : st.open_conns) ::shutdown(conn.first, SHUT_RDWR);
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(st.wake_write, &byte, 1);
    }
  }
  st.changed.notify_all();
  {
    std::unique_lock lock(st.mutex);
    st.changed.wait_for(lock, 10s, [&] { return st.open_conns.empty() && !st.watchdog_running; });
  }
  if (first) restore_before_exit(st);
}

namespace {

std::string_view signal_name(int sig) {
  return sig == SIGINT ? "SIGINT" : "SIGTERM";
}

// launchd stops the daemon with SIGTERM; a lease must not outlive the daemon.
void stop_on_signal(Daemon& daemon, const sigset_t& signals, const Logger& log) {
  int sig = 0;
  while (::sigwait(&signals, &sig) != 0) {
  }
  try {
    log("stopping on {}", signal_name(sig));
  } catch (...) {
    // Stopping matters more than saying so.
  }
  daemon.stop();
}

int serve_until_signalled(Config config, const sigset_t& signals) {
  const Logger log(config.log);
  auto daemon = Daemon::open(std::move(config));
  if (!daemon) {
    log.line(daemon.error());
    return 1;
  }
  std::thread waiter;
  try {
    waiter = std::thread(stop_on_signal, std::ref(**daemon), std::cref(signals), std::cref(log));
  } catch (const std::system_error& e) {
    log("cannot start the signal thread: {}", e.what());
    return 1;
  }
  (*daemon)->serve();
  waiter.join();
  return 0;
}

}  // namespace

int run(Config config) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // Blocked before the first thread starts, so that every thread inherits the mask and the signals reach
  // only the thread that waits for them.
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &signals, &previous);
  const int status = serve_until_signalled(std::move(config), signals);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return status;
}

}  // namespace orvanta::helperd
