/*
 * Starts child processes with posix_spawn, collects their output and exit status, and asks the
 * Linux kernel which account owns a loopback peer's socket. spawn prepares pipes, file actions and
 * signal attributes, then hands the pid and the read ends to a Child. run_capture empties both
 * pipes before it waits, while run_status only waits. A Child stores the status once its process
 * is reaped, and its methods consult that before they touch the pid. relaunch combines
 * self_arguments, spawn and detach to leave a second copy running.
 */
#include "sys/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <sys/socket.h>
#endif

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/fd.h"
#include "base/files.h"
#include "sys/dirs.h"

extern char** environ;

namespace orvanta::platform {
namespace {

// A pipe whose ends children do not inherit. Where pipe2 exists the flag comes with the pipe; elsewhere
// (macOS) it follows at once.
bool cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
      // errno has to survive these closes, since spawn reports it through fail(errno).
      close_keeping_errno(fds[0]);
      close_keeping_errno(fds[1]);
      // Resets both ends so that fail in spawn, which closes each descriptor that is not negative,
      // does not close them a second time.
      fds[0] = fds[1] = -1;
      return false;
    }
  }
  return true;
#endif
}

// Expects the status of a process that has ended; waitpid is called without WUNTRACED, so a
// stopped child is not reported. Exit code 3 gives code 3 and signal 0, while a child ended by
// SIGKILL gives signal 9 and leaves code at 0, which is why success() tests both.
ExitStatus from_wait_status(int ws) {
  ExitStatus s;
  if (WIFSIGNALED(ws)) {
    s.signal = WTERMSIG(ws);
  } else {
    s.code = WEXITSTATUS(ws);
  }
  return s;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGHUP:
      return "SIGHUP";
    case SIGINT:
      return "SIGINT";
    case SIGQUIT:
      return "SIGQUIT";
    case SIGILL:
      return "SIGILL";
    case SIGTRAP:
      return "SIGTRAP";
    case SIGABRT:
      return "SIGABRT";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGKILL:
      return "SIGKILL";
    case SIGUSR1:
      return "SIGUSR1";
    case SIGSEGV:
      return "SIGSEGV";
    case SIGUSR2:
      return "SIGUSR2";
    case SIGPIPE:
      return "SIGPIPE";
    case SIGALRM:
      return "SIGALRM";
    case SIGTERM:
      return "SIGTERM";
    default:
      return "unknown";
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string ExitStatus::text() const {
  if (signal != 0) return "signal: " + std::to_string(signal) + " (" + signal_name(signal) + ")";
  return "exit status: " + std::to_string(code);
}

// The source is left with pid -1 and no descriptors, so its destructor neither kills the child nor
// closes the pipes that now belong here.
Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_fd_(std::exchange(o.out_fd_, -1)),
      err_fd_(std::exchange(o.err_fd_, -1)),
      status_(std::exchange(o.status_, std::nullopt)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    this->~Child();
    pid_ = std::exchange(o.pid_, -1);
    out_fd_ = std::exchange(o.out_fd_, -1);
    err_fd_ = std::exchange(o.err_fd_, -1);
    status_ = std::exchange(o.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  // Without a stored status the child has not been reaped, even if it has already exited. The kill
  // comes first because wait blocks until the process ends.
  if (pid_ > 0 && !status_) {
    (void)kill();
    (void)wait();
  }
  close_pipes();
  pid_ = -1;
}

void Child::detach() {
  close_pipes();
  // With pid -1 the destructor skips the kill and the wait, and later calls report that there is
  // no child.
  pid_ = -1;
}

void Child::close_pipes() {
  close_fd(out_fd_);
  close_fd(err_fd_);
}

// Has three outcomes: an error, an empty optional while the child still runs, or its status. The
// status is stored because a reaped pid cannot be waited for again.
std::expected<std::optional<ExitStatus>, std::string> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::unexpected("no child process");
  int ws = 0;
  pid_t r = ::waitpid(pid_, &ws, WNOHANG);
  if (r < 0) return std::unexpected(files::os_error(errno));
  if (r == 0) return std::optional<ExitStatus>{};
  status_ = from_wait_status(ws);
  return status_;
}

std::expected<ExitStatus, std::string> Child::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return std::unexpected("no child process");
  int ws = 0;
  while (::waitpid(pid_, &ws, 0) < 0) {
    if (errno != EINTR) return std::unexpected(files::os_error(errno));
  }
  status_ = from_wait_status(ws);
  return *status_;
}

std::expected<void, std::string> Child::kill() {
  if (status_) return {};  // already reaped: the pid may belong to someone else now
  if (pid_ <= 0) return std::unexpected("no child process");
  if (::kill(pid_, SIGKILL) != 0) return std::unexpected(files::os_error(errno));
  return {};
}

std::expected<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        const SpawnOptions& options) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // Takes the error number by value, so the closes below cannot change what is reported. Ends that
  // were never opened are still -1 and are skipped.
  auto fail = [&](int err) -> std::expected<Child, std::string> {
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
      if (fd >= 0) ::close(fd);
    return std::unexpected(files::os_error(err));
  };
  if (options.capture_stdout && !cloexec_pipe(out_pipe)) return fail(errno);
  if (options.capture_stderr && !cloexec_pipe(err_pipe)) return fail(errno);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A child that reads its standard input sees end of file at once instead of taking the agent's
  // input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_stdout) {
    // The duplicate does not carry the close-on-exec flag, so the stream stays open in the new
    // program while the original pipe ends close at exec.
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.capture_stderr) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else if (options.discard_output) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  // The agent blocks its control signals; children start with a clean mask and default handlers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  // Exec resets caught signals by itself but leaves ignored ones ignored, so a listed signal that
  // the agent ignores would otherwise stay ignored in the child.
  for (int sig : {SIGTERM, SIGINT, SIGUSR1, SIGPIPE, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set stored above take effect only with these flags.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from program and args, which outlive the spawn call; the list must end
  // with a null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  // A list that is present but empty still gets its null terminator, so the child starts with no
  // variables at all instead of the agent's.
  if (options.env) {
    for (const auto& e : *options.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char** child_env = options.env ? envp.data() : environ;
  pid_t pid = -1;
  int rc = options.search_path ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), child_env)
                               : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), child_env);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number, so rc is passed on and not errno.
  if (rc != 0) return fail(rc);

  Child child;
  child.pid_ = pid;
  // The parent must drop its copy of the write end: while that is open, reading never reaches end
  // of file and drain_pipes would keep waiting.
  if (options.capture_stdout) {
    ::close(out_pipe[1]);
    child.out_fd_ = out_pipe[0];
  }
  if (options.capture_stderr) {
    ::close(err_pipe[1]);
    child.err_fd_ = err_pipe[0];
  }
  return child;
}

namespace {

// Reads both pipes until they close or the deadline passes; false on time-out.
bool drain_pipes(Child& child, Output& out, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Polls both streams together, because a child blocked on one full pipe would never finish while
  // the parent waited on the other. The count of two below requires that both were captured.
  struct pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out.out, &out.err};
  int open_count = 2;
  char buf[4096];
  while (open_count > 0) {
    int wait_ms = -1;
    if (deadline) {
      // Recomputed each round, so steady output does not extend the limit: with 100 ms allowed and
      // data after 30 ms, the next poll waits at most 70 ms. Less than a whole millisecond left
      // rounds down to 0 and counts as timed out.
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return r == 0 ? false : true;
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up without data, where read returns 0 and so
      // ends the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors, so the slot stays in place and the index still
        // matches its sink.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  return true;
}

}  // namespace

std::expected<Output, std::string> run_capture(const std::string& program,
                                               const std::vector<std::string>& args,
                                               std::optional<std::chrono::milliseconds> timeout) {
  auto child =
      spawn(program, args,
            {.capture_stdout = true, .capture_stderr = true, .search_path = true, .env = std::nullopt});
  if (!child) return std::unexpected(child.error());
  Output out;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout) deadline = std::chrono::steady_clock::now() + *timeout;
  // Draining comes before waiting, since a child stuck writing to a full pipe could not exit. On
  // time-out the output gathered so far is dropped.
  if (!drain_pipes(*child, out, deadline)) {
    (void)child->kill();
    (void)child->wait();
    return std::unexpected("timed out");
  }
  auto status = child->wait();
  if (!status) return std::unexpected(status.error());
  out.status = *status;
  return out;
}

std::expected<ExitStatus, std::string> run_status(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const SpawnOptions& options) {
  auto child = spawn(program, args, options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local) {
#if defined(__linux__)
  Fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } ask{};
  ask.header.nlmsg_len = sizeof ask;
  ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.header.nlmsg_flags = NLM_F_REQUEST;  // one socket by its addresses, not a dump
  ask.request.sdiag_family = AF_INET;
  ask.request.sdiag_protocol = IPPROTO_TCP;
  // All bits set, so the lookup does not depend on the TCP state of the peer's socket.
  ask.request.idiag_states = ~0u;
  // The peer's socket as it sees itself: its own address first.
  ask.request.id.idiag_sport = peer.sin_port;
  // Ports and addresses are copied unconverted, as both structures hold them in network byte
  // order.
  ask.request.id.idiag_src[0] = peer.sin_addr.s_addr;
  ask.request.id.idiag_dport = local.sin_port;
  ask.request.id.idiag_dst[0] = local.sin_addr.s_addr;
  // No cookie is known for the peer's socket, so this value tells the kernel to match by address
  // alone.
  ask.request.id.idiag_cookie[0] = ask.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;
  alignas(nlmsghdr) char answer[1024];
  ssize_t n = ::recv(diag.get(), answer, sizeof answer, 0);
  if (n < 0) return std::nullopt;
  auto* reply = reinterpret_cast<nlmsghdr*>(answer);
  // A failed lookup is answered with a message of another type and ends here. The length check
  // ensures that the uid field was really received before it is read.
  if (!NLMSG_OK(reply, static_cast<unsigned>(n)) || reply->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      reply->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(reply))->idiag_uid;
#else
  (void)peer;
  (void)local;
  return std::nullopt;
#endif
}

std::vector<std::string> self_arguments() {
  std::vector<std::string> args;
  auto text = files::read_all("/proc/self/cmdline");
  if (!text) return args;
  // Splits at the null bytes and keeps empty arguments: "a", null, null, "b", null yields "a", ""
  // and "b". A last piece without its null byte is taken up to the end of the text.
  size_t start = 0;
  while (start < text->size()) {
    size_t end = text->find('\0', start);
    if (end == std::string::npos) end = text->size();
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // argv[0]
  return args;
}

std::expected<void, std::string> relaunch(const std::filesystem::path& executable) {
  std::filesystem::path exe = executable.empty() ? self_executable() : executable;
  auto child = spawn(exe.string(), self_arguments(), {.search_path = false, .env = std::nullopt});
  if (!child) return std::unexpected(child.error());
  // Must happen before child goes out of scope, or its destructor would kill the copy just
  // started.
  child->detach();
  return {};
}

}  // namespace orvanta::platform
