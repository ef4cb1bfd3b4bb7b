#pragma once
// The built orvanta-desktop as a child process, its standard error collected line by line.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sys/process.h"

namespace orvanta::testing {

class AgentProcess {
 public:
  explicit AgentProcess(std::vector<std::string> env, std::string binary = ORVANTA_DESKTOP_BIN,
                        std::vector<std::string> args = {}) {
    auto child =
        platform::spawn(binary, args, {.capture_stderr = true, .search_path = false, .env = std::move(env)});
    if (!child) throw std::runtime_error("spawn: " + child.error());
    child_ = std::move(*child);
    // Started in the body because the thread uses mutex_, cv_ and lines_, which are declared after
    // reader_ and must be constructed first.
    reader_ = std::thread([this] { read_stderr(); });
  }
  ~AgentProcess() {
    (void)child_.kill();
    (void)child_.wait();
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return child_.pid(); }

  // Waits (bounded) until some line of standard error satisfies pred.
  template <class Pred>
  bool wait_for_line(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    // Scans from the first line at each wake-up, so a line that arrived before the call counts.
    // pred runs with mutex_ held and must not call lines() or text(), which would lock it again.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_)
        if (pred(l)) return true;
      return false;
    });
  }

  void signal(int sig) { ::kill(child_.pid(), sig); }

  // Bounded wait for the exit; nullopt on time-out.
  std::optional<platform::ExitStatus> wait_exit(
      std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // The outer level tells whether the query worked, the inner one whether the child has
      // exited. A failed query is treated as still running.
      auto s = child_.try_wait();
      if (s && *s) return **s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string text() {
    std::string all;
    for (const auto& l : lines()) all += l + "\n";
    return all;
  }

 private:
  void read_stderr() {
    std::string partial;
    char buf[4096];
    int fd = child_.stderr_fd();
    while (true) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      partial.append(buf, static_cast<size_t>(n));
      size_t nl;
      // One read may hold several lines or part of one: "ab\ncd" stores "ab" and keeps "cd" for
      // the next read.
      while ((nl = partial.find('\n')) != std::string::npos) {
        std::lock_guard lock(mutex_);
        lines_.push_back(partial.substr(0, nl));
        partial.erase(0, nl + 1);
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mutex_);
    // Keeps a last line that ended without a newline.
    if (!partial.empty()) lines_.push_back(partial);
    cv_.notify_all();
  }

  platform::Child child_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace orvanta::testing
