/*
 * Implements the App handle's shared state, the data directory lookup, and two ways to reach other
 * threads: queueing a task on the main thread and waking the heartbeat loop.
 */
#include "app/app.h"

#include <cstdio>
#include <cstdlib>

#include "base/files.h"

namespace orvanta {

AppState& App::state() const {
  std::lock_guard lock(state_mutex_);
  if (!state_) {
    std::fputs("programming error: AppState looked up before registration\n", stderr);
    std::abort();
  }
  // The lock guards the pointer only; the reference outlives it, so AppState must protect its own
  // fields.
  return *state_;
}

bool App::has_state() const {
  std::lock_guard lock(state_mutex_);
  return state_ != nullptr;
}

void App::register_state(std::shared_ptr<AppState> state) {
  std::lock_guard lock(state_mutex_);
  state_ = std::move(state);
}

std::expected<std::filesystem::path, std::string> ensure_data_dir(const AppHandle& app) {
  const auto& dir = app->dirs().data_dir;
  if (dir.empty()) return std::unexpected("no application data directory");
  if (auto made = files::create_private_dir(dir); !made) return std::unexpected(made.error());
  return dir;
}

std::expected<std::filesystem::path, std::string> data_file(const AppHandle& app, const char* name) {
  auto dir = ensure_data_dir(app);
  if (!dir) return dir;
  return *dir / name;
}

void on_main(const AppHandle& app, std::function<void(const AppHandle&)> task) {
  app->shell().dispatch([weak = std::weak_ptr<App>(app), task = std::move(task)] {
    // The locked pointer keeps the app alive until the task returns.
    if (auto alive = weak.lock()) task(alive);
  });
}

void nudge_heartbeat(const AppHandle& app) {
  // With no sender set there is nothing to wake, and the nudge is dropped.
  if (auto sender = app->state().heartbeat_wake.get()) sender->send();
}

}  // namespace orvanta
