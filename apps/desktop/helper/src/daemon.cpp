#include "daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "peer.h"
#include "pmset.h"
#include "protocol.h"
#include "session.h"
#include "stream.h"

namespace orvanta::helperd {

using namespace std::chrono_literals;

struct Daemon::State {
  explicit State(Config c) : config(std::move(c)), log(config.log) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    for (int fd : {listen_fd, wake_read, wake_write}) {
      if (fd >= 0) ::close(fd);
    }
  }

  const Config config;
  const Logger log;
  SessionSlot slot;
  std::atomic<std::uint64_t> next_conn{0};
  int listen_fd = -1;
  int wake_read = -1;  // readable once stop() was called
  int wake_write = -1;

  // Book-keeping of the daemon's own threads, apart from the session slot and never held with its mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::set<int> open_conns;  // write handles of connections that have a thread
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
    const int err = errno;
    ::close(fd);
    errno = err;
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

Response perform(State& st, RequestOp op, Instant now, std::uint64_t conn_id, pid_t pid) {
  const auto& cfg = st.config;
  switch (op) {
    case RequestOp::enable: {
      // pmset runs under the slot's mutex: were it outside, a "disable" whose pmset ran before this one could
      // clear the new session afterwards and leave disable-sleep on with nothing left to switch it off.
      std::lock_guard lock(st.slot.mutex);
      const auto run = run_pmset(cfg.pmset, kDisableSleep);
      if (!run) return Response::failure(fmt::format("pmset spawn failed: {}", run.error()));
      if (!exited_zero(*run)) {
        return Response::failure(
            fmt::format("pmset {} exited {}", args_text(kDisableSleep), status_text(*run)));
      }
      st.log("enabled (pmset {})", args_text(kDisableSleep));
      st.slot.session =
          Session{.enabled_at = now, .renewed_at = now, .owner_conn = conn_id, .agent_pid = pid};
      return Response::success();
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
      restore_sleep(cfg.pmset, st.log);
      st.slot.session.reset();
      return Response::success();
    }
  }
  return Response::failure("bad request");
}

// Reads and answers frames until the stream ends or fails.
void frame_loop(State& st, int read_fd, int write_fd, std::uint64_t conn_id, pid_t pid) {
  FrameReader reader(read_fd);
  if (st.config.first_frame_timeout > Duration::zero()) {
    const auto window = std::chrono::ceil<std::chrono::milliseconds>(st.config.first_frame_timeout);
    reader.set_deadline(std::chrono::steady_clock::now() + window,
                        fmt::format("no request within {} ms", window.count()));
  }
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
    const std::string text = utf8_lossy(frame);
    frame.clear();
    if (!is_blank(text)) {
      reader.clear_deadline();
      const Instant now = UptimeClock::now();
      const auto request = parse_request(text);
      const Response response = request ? perform(st, request->op, now, conn_id, pid)
                                        : Response::failure(fmt::format("bad request: {}", request.error()));
      if (!write_all(write_fd, encode_reply(response))) return;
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
  frame_loop(*st, read_fd, fd, conn_id, pid);
  {
    std::lock_guard lock(st->slot.mutex);
    if (st->slot.session && st->slot.session->owner_conn == conn_id) {
      st->log("conn {} closed while owning lease — restoring sleep", conn_id);
      restore_sleep(st->config.pmset, st->log);
      st->slot.session.reset();
    }
  }
  forget(*st, fd);  // before close: stop() must never shut down a reused descriptor number
  ::close(read_fd);
  ::close(fd);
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

  std::size_t open = 0;
  bool admitted = false;
  {
    std::lock_guard lock(st->mutex);
    open = st->open_conns.size();
    if (!st->stopping && open < st->config.max_connections) {
      st->open_conns.insert(fd);
      admitted = true;
    }
  }
  if (!admitted) {
    if (open >= st->config.max_connections) {
      st->log("conn {} dropped: {} connections already open", conn_id, open);
    }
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

void watchdog(std::shared_ptr<State> st) {
  const auto& cfg = st->config;
  for (;;) {
    {
      std::unique_lock lock(st->mutex);
      if (st->changed.wait_for(lock, cfg.watchdog_period, [&] { return st->stopping; })) break;
    }
    const Instant now = UptimeClock::now();
    std::lock_guard lock(st->slot.mutex);
    if (!st->slot.session) continue;
    if (const auto reason = watchdog_reason(*st->slot.session, cfg.lease_timeout, cfg.max_session, now)) {
      st->log("watchdog restoring sleep — {}", *reason);
      restore_sleep(cfg.pmset, st->log);
      st->slot.session.reset();
    }
  }
  {
    std::lock_guard lock(st->mutex);
    st->watchdog_running = false;
  }
  st->changed.notify_all();
}

std::expected<int, std::string> open_listener(const Config& cfg) {
  std::error_code ec;
  std::filesystem::create_directories(cfg.socket_dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(cfg.socket_dir.c_str(), 0755) != 0) return std::unexpected(error_text(errno));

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
  if (!set_flags(fd, true, true) || ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0 || ::chmod(path.c_str(), 0666) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(error_text(err));
  }
  return fd;
}

}  // namespace

std::expected<std::unique_ptr<Daemon>, std::string> Daemon::open(Config config) {
  auto st = std::make_shared<State>(std::move(config));
  const auto& cfg = st->config;

  // Before anything else: a setting left on by an earlier run must not outlive it.
  restore_sleep(cfg.pmset, st->log);

  int wake[2];
  if (::pipe(wake) != 0)
    return std::unexpected(fmt::format("cannot open control socket: {}", error_text(errno)));
  st->wake_read = wake[0];
  st->wake_write = wake[1];
  if (!set_flags(wake[0], true, true) || !set_flags(wake[1], true, true)) {
    return std::unexpected(fmt::format("cannot open control socket: {}", error_text(errno)));
  }

  const auto listener = open_listener(cfg);
  if (!listener) return std::unexpected(fmt::format("cannot open control socket: {}", listener.error()));
  st->listen_fd = *listener;
  st->log("listening at {}", cfg.socket_path.string());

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
  {
    std::lock_guard lock(st.mutex);
    if (!st.stopping) {
      st.stopping = true;
      for (int fd : st.open_conns) ::shutdown(fd, SHUT_RDWR);
      const char byte = 1;
      [[maybe_unused]] const ssize_t n = ::write(st.wake_write, &byte, 1);
    }
  }
  st.changed.notify_all();
  std::unique_lock lock(st.mutex);
  st.changed.wait_for(lock, 10s, [&] { return st.open_conns.empty() && !st.watchdog_running; });
}

int run(Config config) {
  const Logger log(config.log);
  auto daemon = Daemon::open(std::move(config));
  if (!daemon) {
    log.line(daemon.error());
    return 1;
  }
  (*daemon)->serve();
  return 0;
}

}  // namespace orvanta::helperd
