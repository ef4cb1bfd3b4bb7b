#pragma once
// The application handle: what every callback and thread carries to reach the shell and the shared state.
#include <memory>
#include <mutex>

#include "build_settings.h"
#include "clock.h"
#include "platform/shell.h"
#include "platform/system_paths.h"
#include "state.h"

namespace orvanta {

inline constexpr const char* kProductName = "Orvanta";
inline constexpr const char* kVersion = ORVANTA_VERSION;
inline constexpr const char* kBundleId = "com.orvanta.desktop";
inline constexpr const char* kTrayId = "main";
inline constexpr const char* kSettingsWindow = "settings";
// The processor architecture this agent was built for.
#if defined(__aarch64__)
inline constexpr const char* kArchitecture = "aarch64";
#elif defined(__x86_64__)
inline constexpr const char* kArchitecture = "x86_64";
#else
inline constexpr const char* kArchitecture = "unknown";
#endif

class App {
 public:
  App(std::shared_ptr<platform::Shell> shell, platform::SystemPaths paths, Clock clock = {})
      : shell_(std::move(shell)), paths_(std::move(paths)), clock_(std::move(clock)) {}

  platform::Shell& shell() const { return *shell_; }
  const platform::SystemPaths& paths() const { return paths_; }
  const Clock& clock() const { return clock_; }

  // The shared state; looking it up before start-up registered it is a programming error.
  AppState& state() const;
  bool has_state() const;
  void register_state(std::shared_ptr<AppState> state);

  // The capability probes, computed once on first use.
  struct Capabilities {
    bool can_keep_awake = false;
    bool can_lock_screen = false;
    bool can_sleep_machine = false;
  };
  const Capabilities& capabilities() const;

 private:
  mutable std::once_flag capabilities_once_;
  mutable Capabilities capabilities_;
  std::shared_ptr<platform::Shell> shell_;
  platform::SystemPaths paths_;
  Clock clock_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

using AppHandle = std::shared_ptr<App>;

// Builds the shell, runs start-up and the event loop; returns only when the agent exits.
int run();

// The start-up sequence, run once on the main thread before events are dispatched. Tests that drive the
// tick themselves leave out the background threads.
void startup(const AppHandle& app, bool start_threads = true);

// Quit: stop keep-awake, mark shutting down, tell the backend we go offline, exit 0.
void quit(const AppHandle& app);

// The shell's window listener: the settings window hides instead of closing.
bool on_window_close_requested(const AppHandle& app, const std::string& label);

}  // namespace orvanta

namespace orvanta {
// The data directory, created with its missing parents (mode 0777 before the umask).
std::expected<std::filesystem::path, std::string> ensure_data_dir(const AppHandle& app);
// A file in the data directory, which is created if needed.
std::expected<std::filesystem::path, std::string> data_file(const AppHandle& app, const char* name);
}  // namespace orvanta
