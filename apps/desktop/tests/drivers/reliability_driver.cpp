// Runs one of the agent's real worker loops in a process of its own, so that reliability tests can kill it
// with SIGKILL at any moment and start it again. The shipped agent has fixed intervals and no knobs; this
// driver calls the same loop functions with test timings instead.
//
//   reliability_driver commands DATA_DIR POLL_MS MAX_SECS
//     The command loop (poll, journal, action, write-back) with a short poll interval.
//   reliability_driver rename DATA_DIR MAX_SECS
//     Start-up of a paired agent (load pairing.json, rewrite the CLI configuration), then the name-sync step
//     in a tight loop, so that every answer of device_self that names the device anew is saved at once.
//
// The backend comes from ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY and the CLI configuration goes to
// $HOME/.orvanta/config, as in the agent. MAX_SECS bounds the run: the driver exits by itself afterwards.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/app.h"
#include "base/log.h"
#include "base/wake.h"
#include "cloud/backend.h"
#include "cloud/name_sync.h"
#include "cloud/records.h"
#include "commands/command_loop.h"
#include "platform/headless/shell.h"
#include "platform/macos/services.h"

namespace {

using namespace orvanta;

constexpr int kUsage = 64;
constexpr int kNotConfigured = 65;
constexpr int kNoRecord = 66;
constexpr int kTimeUp = 75;

AppHandle make_app(const std::filesystem::path& data_dir) {
  platform::HeadlessConfig config;
  config.runtime_dir = data_dir / "run";
  config.executable = data_dir / "orvanta-desktop";
  config.opener = "";
  config.handle_signals = false;
  platform::Dirs dirs{data_dir, data_dir / "run", data_dir / "resources", data_dir / "orvanta-desktop",
                      data_dir};
  // The macOS services, with the recording tools the test put in RELIABILITY_TOOLS.
  platform::macos::Config services_config;
  services_config.home = dirs.home;
  services_config.executable = dirs.executable;
  if (const char* tools = std::getenv("RELIABILITY_TOOLS")) {
    std::filesystem::path dir(tools);
    services_config.paths.caffeinate = (dir / "caffeinate").string();
    services_config.paths.osascript = (dir / "osascript").string();
    services_config.paths.killall = (dir / "killall").string();
    services_config.paths.pmset = (dir / "pmset").string();
  }
  auto services = std::make_shared<platform::macos::Services>(std::move(services_config));
  auto app = std::make_shared<App>(std::make_shared<platform::HeadlessShell>(config), services, dirs);
  // Analytics off: usage events must not leave the machine.
  app->register_state(std::make_shared<AppState>(false, false, "reliability-driver", app->clock().wall()));
  return app;
}

// A run that is never killed still ends.
void exit_after(std::chrono::seconds limit) {
  std::thread([limit] {
    std::this_thread::sleep_for(limit);
    std::fprintf(stderr, "driver: time limit reached\n");
    std::_Exit(kTimeUp);
  }).detach();
}

int run_commands(const AppHandle& app, const backend::SupabaseConfig& config,
                 std::chrono::milliseconds poll) {
  commands::Timing timing;
  timing.poll_interval = poll;
  timing.backoff_cap = poll * 8;
  timing.lock_sleep_pause = std::chrono::milliseconds(10);
  timing.rpc_timeout = std::chrono::milliseconds(5'000);
  pairing::PairingRecord record{"device-1", "device-token-1", "Driver Mac", std::nullopt,
                                "2026-01-01T00:00:00.000Z"};
  auto [sender, receiver] = wake::channel();
  // The sender stays alive, so the loop never sees a closed channel: it runs until the process dies.
  commands::run_command_loop(app, config, record, std::move(receiver), timing);
  (void)sender;
  return 0;
}

int run_rename(const AppHandle& app, const backend::SupabaseConfig& config,
               std::chrono::steady_clock::time_point deadline) {
  auto record = pairing::load_record(app);
  if (!record) {
    log_line("driver: no loadable pairing record");
    return kNoRecord;
  }
  // What a paired agent does at every start-up before its workers run.
  if (auto cli = pairing::save_cli_config(app, config, *record); !cli)
    logf("pairing: CLI config write failed: {} (non-fatal)", cli.error());
  name_sync::Worker worker{config, std::move(*record)};
  name_sync::Timing timing;
  timing.backoff_unit = std::chrono::milliseconds(1);
  timing.backoff_cap = std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    auto wait = name_sync::step(app, worker, timing);
    // Only failures wait (briefly); an answer goes straight to the next request.
    if (worker.failures > 0) std::this_thread::sleep_for(wait);
  }
  return kTimeUp;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  bool commands_mode = mode == "commands" && argc == 5;
  bool rename_mode = mode == "rename" && argc == 4;
  if (!commands_mode && !rename_mode) {
    std::fprintf(stderr,
                 "usage: reliability_driver commands DATA_DIR POLL_MS MAX_SECS\n"
                 "       reliability_driver rename DATA_DIR MAX_SECS\n");
    return kUsage;
  }
  std::chrono::seconds limit(std::atoi(argv[argc - 1]));
  auto deadline = std::chrono::steady_clock::now() + limit;
  exit_after(limit + std::chrono::seconds(2));
  auto config = backend::load_config();
  if (!config) {
    std::fprintf(stderr, "driver: ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY not set\n");
    return kNotConfigured;
  }
  AppHandle app = make_app(argv[2]);
  if (commands_mode) return run_commands(app, *config, std::chrono::milliseconds(std::atoi(argv[3])));
  return run_rename(app, *config, deadline);
}
