#pragma once
// A whole agent in a temporary directory: headless shell, injected clock, registered state, tray created.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app.h"
#include "log.h"
#include "platform/headless_shell.h"
#include "status_icon.h"
#include "tray.h"

namespace orvanta::testing {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvanta-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A clock that moves only when the test moves it.
struct FakeClock {
  std::mutex mutex;
  WallTime wall{std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + std::chrono::hours{9}};
  MonoTime mono{std::chrono::hours{1000}};

  void advance(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    wall += d;
    mono += d;
  }
  void advance_wall(std::chrono::milliseconds d) {
    std::lock_guard lock(mutex);
    wall += d;
  }
  Clock clock(const std::shared_ptr<FakeClock>& self) {
    return Clock{[self] {
                   std::lock_guard lock(self->mutex);
                   return self->wall;
                 },
                 [self] {
                   std::lock_guard lock(self->mutex);
                   return self->mono;
                 }};
  }
};

// Collects log lines for the fixture's lifetime.
struct LogCapture {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  LogCapture() {
    set_log_sink([m = mutex, l = lines](std::string_view line) {
      std::lock_guard lock(*m);
      l->emplace_back(line);
    });
  }
  ~LogCapture() { set_log_sink({}); }
  std::vector<std::string> all() const {
    std::lock_guard lock(*mutex);
    return *lines;
  }
  bool contains(const std::string& line) const {
    for (const auto& l : all())
      if (l == line) return true;
    return false;
  }
};

// Sets (or, with nullopt, removes) an environment variable for the scope; restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Permission bits of a file, 0 when it cannot be read.
inline mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

struct TestAgent {
  TempDir dir;
  std::shared_ptr<FakeClock> fake_clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::HeadlessShell> shell;
  AppHandle app;

  // paths_tweak may point the system-paths table at files of the test.
  explicit TestAgent(
      bool register_state = true,
      const std::function<void(platform::SystemPaths&, const std::filesystem::path&)>& paths_tweak = {},
      const std::function<void(platform::HeadlessConfig&)>& config_tweak = {}) {
    platform::HeadlessConfig config;
    config.data_dir = dir.path / "data" / "com.orvanta.desktop";
    config.runtime_dir = dir.path / "run";
    config.autostart_dir = dir.path / "config" / "autostart";
    config.resource_dir = dir.path / "resources";
    config.executable = dir.path / "bin" / "orvanta-desktop";
    config.opener = "";
    config.handle_signals = false;
    if (config_tweak) config_tweak(config);
    shell = std::make_shared<platform::HeadlessShell>(config);
    platform::SystemPaths paths;
    for (auto* p : {&paths.caffeinate, &paths.pmset, &paths.login_framework, &paths.media_remote_framework,
                    &paths.helper_socket, &paths.cli_shim})
      *p = (dir.path / "absent" / std::filesystem::path(*p).filename()).string();
    if (paths_tweak) paths_tweak(paths, dir.path);
    app = std::make_shared<App>(shell, paths, fake_clock->clock(fake_clock));
    if (register_state) {
      (void)shell->create_tray({kTrayId, status_icon::mark_glyph(), true, "Orvanta", tray_menu(), true});
      app->register_state(std::make_shared<AppState>(TrayItems{}, false, true, "test-id", fake_clock->wall));
    }
  }

  AppState& state() { return app->state(); }
  std::filesystem::path data_dir() const { return dir.path / "data" / "com.orvanta.desktop"; }

  platform::MenuEntry menu_item(const std::string& id) const {
    for (const auto& e : shell->tray().config.menu)
      if (e.id == id) return e;
    return {};
  }
};

}  // namespace orvanta::testing
