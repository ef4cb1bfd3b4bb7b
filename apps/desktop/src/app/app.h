#pragma once
// The application handle: what every callback and thread carries to reach the shell, the machine services
// and the shared state.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/state.h"
#include "base/clock.h"
#include "build_settings.h"
#include "platform/services.h"
#include "platform/shell.h"
#include "sys/dirs.h"

namespace orvanta {

inline constexpr const char* kProductName = "Orvanta";
inline constexpr const char* kVersion = ORVANTA_VERSION;
inline constexpr const char* kBundleId = "com.orvanta.desktop";
inline constexpr const char* kSettingsWindow = "settings";
// The processor architecture this agent was built for.
inline constexpr const char* kArchitecture = ORVANTA_ARCHITECTURE;

class App {
 public:
  App(std::shared_ptr<platform::Shell> shell, std::shared_ptr<platform::MachineServices> services,
      platform::Dirs dirs, Clock clock = {})
      : shell_(std::move(shell)),
        services_(std::move(services)),
        dirs_(std::move(dirs)),
        clock_(std::move(clock)) {}

  // The user interface; its methods run on the main thread only (see on_main below).
  platform::Shell& shell() const { return *shell_; }
  // The machine; its methods may block, so the main thread leaves them to workers.
  platform::MachineServices& services() const { return *services_; }
  const platform::Dirs& dirs() const { return dirs_; }
  const Clock& clock() const { return clock_; }

  // The shared state; looking it up before start-up registered it is a programming error.
  AppState& state() const;
  bool has_state() const;
  void register_state(std::shared_ptr<AppState> state);

 private:
  std::shared_ptr<platform::Shell> shell_;
  std::shared_ptr<platform::MachineServices> services_;
  platform::Dirs dirs_;
  Clock clock_;
  mutable std::mutex state_mutex_;
  std::shared_ptr<AppState> state_;
};

using AppHandle = std::shared_ptr<App>;

// The data directory, created with its missing parents, for the user alone (0700).
std::expected<std::filesystem::path, std::string> ensure_data_dir(const AppHandle& app);
// A file in the data directory, which is created if needed.
std::expected<std::filesystem::path, std::string> data_file(const AppHandle& app, const char* name);

// Runs task on the main thread, after what is already queued there, if the app still exists then. The queue
// belongs to the app's shell, so a queued task holds the app only weakly.
void on_main(const AppHandle& app, std::function<void(const AppHandle&)> task);

// Wakes the heartbeat loop so the dashboard sees a change at once.
void nudge_heartbeat(const AppHandle& app);

}  // namespace orvanta
