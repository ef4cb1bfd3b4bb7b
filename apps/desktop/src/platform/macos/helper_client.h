#pragma once
// The agent's side of the privileged helper daemon: its registration with the service manager, the
// lid-closed lease, the one-shot disable and the disable-sleep query.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/macos/paths.h"
#include "platform/services.h"

namespace orvanta::helper {

inline constexpr std::string_view kLabel = "com.orvanta.helper";
inline constexpr std::string_view kPlistName = "com.orvanta.helper.plist";
inline constexpr std::chrono::milliseconds kSocketTimeout{5'000};
inline constexpr std::chrono::milliseconds kStopPoll{250};
inline constexpr std::chrono::milliseconds kRenewInterval{20 * kStopPoll};
inline constexpr std::size_t kReadBufferBytes = 8'192;

inline constexpr std::string_view kEnableFrame = R"({"op":"enable"})";
inline constexpr std::string_view kPingFrame = R"({"op":"ping"})";
inline constexpr std::string_view kDisableFrame = R"({"op":"disable"})";

using platform::HelperStatus;

// The state name for a service-manager status value.
std::string state_for_status(long status);

// One open connection to the daemon. Dropping it closes both handles, which the daemon takes as the end of
// the connection.
class Connection {
 public:
  Connection(int writer, int reader) : writer_(writer), reader_(reader), buffer_(kReadBufferBytes) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  // Every byte written, or the system's error number.
  std::expected<void, int> write_all(std::string_view bytes);
  // The next line with its newline, or what came before the end of stream.
  std::expected<std::string, std::string> read_line();

 private:
  void close();
  int writer_ = -1;
  int reader_ = -1;
  std::vector<char> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// Connects to the daemon's socket; both directions time out after `timeout`.
std::expected<Connection, std::string> open_connection(const platform::macos::Paths& paths,
                                                       std::chrono::milliseconds timeout = kSocketTimeout);

// One request/response exchange: the frame, a newline, then one reply line that must contain "ok":true.
std::expected<void, std::string> send_frame(Connection& connection, std::string_view frame);

// How often a lease is renewed and how quickly its renewal thread notices the stop flag.
struct LeaseTiming {
  std::chrono::milliseconds renew_interval = kRenewInterval;
  std::chrono::milliseconds stop_poll = kStopPoll;
  std::chrono::milliseconds socket_timeout = kSocketTimeout;
};

// Owned by a lid-closed keep-awake session; dropping it ends the lease: the renewal thread notices the stop
// flag within one poll, sends "disable" and closes its connection.
class LeaseHandle {
 public:
  LeaseHandle() = default;
  LeaseHandle(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  LeaseHandle(LeaseHandle&&) noexcept = default;
  LeaseHandle& operator=(LeaseHandle&& other) noexcept {
    if (this == &other) return *this;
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

// Whether `pmset -g` output reports disable-sleep on: the first line starting with "SleepDisabled" decides.
bool parse_disablesleep(std::string_view pmset_output);

namespace imp {
// Asks the daemon to keep the Mac awake with the lid closed and renews the lease until the handle is dropped.
std::expected<LeaseHandle, std::string> start_lease(const platform::macos::Paths& paths);
std::expected<LeaseHandle, std::string> start_lease(const platform::macos::Paths& paths,
                                                    const LeaseTiming& timing);

// Whether pmset reports disable-sleep on; nullopt when it cannot be told.
std::optional<bool> disablesleep_active(const platform::macos::Paths& paths);

// Asks the daemon once to switch disable-sleep off, whoever holds the lease.
std::expected<void, std::string> disable_now(const platform::macos::Paths& paths);

// Registration of the daemon with the service manager.
HelperStatus status(const platform::macos::Paths& paths);
std::expected<void, std::string> install(const platform::macos::Paths& paths);
std::expected<void, std::string> uninstall(const platform::macos::Paths& paths);
}  // namespace imp

}  // namespace orvanta::helper
