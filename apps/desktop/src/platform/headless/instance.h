#pragma once
// One agent per user session. The agent that starts first holds a write lock on agent.lock in its runtime
// directory for as long as it runs; a later launch finds the lock taken, asks the holder to show its settings
// window and leaves. The kernel drops the lock with the process, so a killed agent leaves nothing to clean
// up.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

namespace orvanta::platform {

class SessionLock {
 public:
  // Takes the lock in dir (made 0700 if missing). A lock already held is no failure: held() is then false
  // and holder() names the process that has it (0 when the kernel does not say, as across pid namespaces).
  static std::expected<SessionLock, std::string> take(const std::filesystem::path& dir);

  SessionLock() = default;
  SessionLock(SessionLock&& other) noexcept;
  SessionLock& operator=(SessionLock&& other) noexcept;
  SessionLock(const SessionLock&) = delete;
  SessionLock& operator=(const SessionLock&) = delete;
  ~SessionLock();

  bool held() const { return fd_ >= 0; }
  pid_t holder() const { return holder_; }
  // Lets the next agent take it (a restart starts its successor before this process ends).
  void release();

 private:
  int fd_ = -1;
  pid_t holder_ = 0;
};

// Asks the agent that holds the lock to show its settings window: SIGUSR1, which is "Settings…" to every
// shell.
std::expected<void, std::string> ask_holder_to_show_settings(pid_t holder);

}  // namespace orvanta::platform
