#pragma once
// One agent per user: the first takes an exclusive lock on a file in the runtime directory and listens on a
// Unix socket beside it; a later launch finds the lock taken, asks the first one over the socket to show its
// settings window, and leaves. The kernel drops the lock when the holder ends however it ends (no stale pid
// files), taking it is atomic (two launches at once cannot both win), and it works the same for an unbundled
// build, which LaunchServices and NSRunningApplication know nothing of. The socket and the lock live in the
// user's own 0700 directory, so only the user can ask.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/fd.h"

namespace orvanta::platform::macos {

inline constexpr const char* kInstanceLockName = "agent.lock";
inline constexpr const char* kInstanceSocketName = "agent.sock";
// What a later launch sends, and the first one's answer.
inline constexpr std::string_view kShowSettingsRequest = "show-settings\n";
inline constexpr std::string_view kShownReply = "ok\n";
// How long a later launch tries to reach the first one, which may still be starting up.
inline constexpr std::chrono::milliseconds kHandOverTimeout{2'000};
inline constexpr std::chrono::milliseconds kConnectRetry{50};

class PrimaryInstance {
 public:
  ~PrimaryInstance();
  PrimaryInstance(const PrimaryInstance&) = delete;
  PrimaryInstance& operator=(const PrimaryInstance&) = delete;

  // Stops answering and gives the lock up (a restart hands over to the new process this way).
  void release();

  struct Listener;

 private:
  friend struct InstanceClaim;
  PrimaryInstance() = default;
  Fd lock_;
  std::shared_ptr<Listener> listener_;
};

// What claiming the session's agent came to: this process is the agent (primary holds the lock), or another
// one is and was asked to show its settings (primary empty).
struct InstanceClaim {
  std::unique_ptr<PrimaryInstance> primary;
  // Takes the lock in dir (created 0700 if missing); on_show runs on the listening thread for every later
  // launch. Failing to lock or listen is an error: the caller decides whether to run anyway.
  static std::expected<InstanceClaim, std::string> claim(const std::filesystem::path& dir,
                                                         std::function<void()> on_show);
};

}  // namespace orvanta::platform::macos
