#pragma once
// The agent's side of the privileged helper daemon: the lid-closed lease and the disable-sleep query.
#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/system_paths.h"

namespace orvanta::helper {

// Owned by a lid-closed keep-awake session; dropping it ends the lease.
class LeaseHandle {
 public:
  LeaseHandle() = default;
  LeaseHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  LeaseHandle(LeaseHandle&&) noexcept = default;
  LeaseHandle& operator=(LeaseHandle&& other) noexcept {
    release();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
    return *this;
  }
  ~LeaseHandle() { release(); }

 private:
  void release() {
    if (stop_) stop_->store(true);
    if (thread_.joinable()) thread_.detach();
  }
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

namespace imp {
// Asks the daemon to keep the Mac awake with the lid closed and renews the lease until the handle is dropped.
std::expected<LeaseHandle, std::string> start_lease(const platform::SystemPaths& paths);

// Whether pmset reports disable-sleep on; nullopt when it cannot be told.
std::optional<bool> disablesleep_active(const platform::SystemPaths& paths);
}  // namespace imp

}  // namespace orvanta::helper
