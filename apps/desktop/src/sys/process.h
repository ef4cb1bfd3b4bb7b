#pragma once
// Child processes: spawned with an argument vector (never through a shell), always waited for or
// killed and reaped; and which account's process is at the other end of a loopback connection.
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::platform {

struct ExitStatus {
  int code = 0;    // valid when signal == 0
  int signal = 0;  // the terminating signal, 0 for a normal exit
  bool success() const { return signal == 0 && code == 0; }
  // "exit status: {code}" or "signal: {n} ({NAME})".
  std::string text() const;
};

struct SpawnOptions {
  bool capture_stdout = false;
  bool capture_stderr = false;
  bool search_path = true;  // resolve a bare program name through PATH
  // Standard output and error that are not captured go to /dev/null instead of the agent's own: for programs
  // whose output is theirs (an opener and the browser it may start), not a line of the agent's log.
  bool discard_output = false;
  // The child's environment as NAME=value entries; the agent's own when absent.
  std::optional<std::vector<std::string>> env;
};

// A running child. Destroying a Child that is still running kills and reaps it.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t pid() const { return pid_; }
  // Non-blocking: the status once the child has exited.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  std::expected<ExitStatus, std::string> wait();
  std::expected<void, std::string> kill();
  // Closes the captured pipes.
  void close_pipes();
  // Lets the child outlive this handle (a relaunched agent): it is neither killed nor reaped here.
  void detach();
  int stdout_fd() const { return out_fd_; }
  int stderr_fd() const { return err_fd_; }

 private:
  friend std::expected<Child, std::string> spawn(const std::string&, const std::vector<std::string>&,
                                                 const SpawnOptions&);
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::optional<ExitStatus> status_;
};

std::expected<Child, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        const SpawnOptions& options = {});

struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};

// Runs to completion, capturing both streams. An optional time-out kills the child when it passes.
std::expected<Output, std::string> run_capture(
    const std::string& program, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// Runs to completion; the streams are inherited unless the options say otherwise.
std::expected<ExitStatus, std::string> run_status(const std::string& program,
                                                  const std::vector<std::string>& args,
                                                  const SpawnOptions& options = {});

// The account whose socket is at the other end of a loopback TCP connection this process accepted, from
// the peer's address and the local one: the kernel knows, through its socket diagnostics (Linux). None
// where it cannot be asked.
std::optional<uid_t> loopback_peer_uid(const sockaddr_in& peer, const sockaddr_in& local);

// This process's arguments after argv[0] (empty where /proc is not mounted).
std::vector<std::string> self_arguments();

// Starts executable (this program when empty) again with this process's arguments, left running on its own.
std::expected<void, std::string> relaunch(const std::filesystem::path& executable);

}  // namespace orvanta::platform
