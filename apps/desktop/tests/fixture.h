#pragma once
// A whole agent in a temporary directory: headless shell, the macOS machine services with the tools'
// stand-ins (the recording fakes tests put first on PATH) by absolute path and the frameworks, the helper
// socket and the shim absent, a recording notification center, injected clock, registered state, tray shown.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/status_icon.h"
#include "app/tray_view.h"
#include "base/log.h"
#include "platform/headless/shell.h"
#include "platform/macos/services.h"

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

using ServicesConfig = platform::macos::Config;

// The macOS machine services with a notification center that shows every banner it is sent and records it.
class TestServices final : public platform::macos::Services {
 public:
  using platform::macos::Services::Services;
  struct Banner {
    std::string title;
    std::string body;
    bool operator==(const Banner&) const = default;
  };
  void notification_request_authorization(std::function<void(bool, bool)> done) override {
    done(true, false);
  }
  void notification_settings(std::function<void(int)> done) override { done(2); }
  void notification_add(const std::string&, const std::string& title, const std::string& body,
                        std::function<void(bool)> done) override {
    {
      std::lock_guard lock(mutex_);
      banners_.push_back({title, body});
    }
    done(false);
  }
  std::vector<Banner> banners() const {
    std::lock_guard lock(mutex_);
    return banners_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Banner> banners_;
};

// A keep-awake hold that is any child process: it lapses when the child exits, and releasing kills it.
class ChildHold final : public platform::KeepAwakeHold {
 public:
  explicit ChildHold(platform::Child child) : child_(std::move(child)) {}
  bool lapsed() override {
    auto status = child_.try_wait();
    return status && status->has_value();
  }
  void release(platform::HoldEnd) override {
    (void)child_.kill();
    (void)child_.wait();
  }
  pid_t pid() const { return child_.pid(); }

 private:
  platform::Child child_;
};

// A session held by `child`, from now for `secs`.
inline KeepAwake session_of(platform::Child child, const Clock& clock, std::chrono::seconds secs,
                            bool lid_closed = false) {
  auto wall = clock.wall();
  return KeepAwake{std::make_unique<ChildHold>(std::move(child)), clock.mono() + secs, lid_closed,
                   wall + secs, wall};
}

struct TestAgent {
  TempDir dir;
  std::shared_ptr<FakeClock> fake_clock = std::make_shared<FakeClock>();
  std::shared_ptr<platform::HeadlessShell> shell;
  std::shared_ptr<TestServices> services;
  AppHandle app;

  // services_tweak may point the machine services at files of the test.
  explicit TestAgent(
      bool register_state = true,
      const std::function<void(ServicesConfig&, const std::filesystem::path&)>& services_tweak = {},
      const std::function<void(platform::HeadlessConfig&)>& shell_tweak = {},
      const std::function<void(platform::Dirs&)>& dirs_tweak = {}) {
    platform::HeadlessConfig shell_config;
    shell_config.runtime_dir = dir.path / "run";
    shell_config.executable = dir.path / "bin" / "orvanta-desktop";
    shell_config.opener = "";
    shell_config.handle_signals = false;
    if (shell_tweak) shell_tweak(shell_config);
    shell = std::make_shared<platform::HeadlessShell>(shell_config);
    services = std::make_shared<TestServices>(services_config(services_tweak));
    platform::Dirs d = dirs();
    if (dirs_tweak) dirs_tweak(d);
    app = std::make_shared<App>(shell, services, d, fake_clock->clock(fake_clock));
    if (register_state) {
      (void)shell->show_tray(initial_tray_model());
      app->register_state(std::make_shared<AppState>(false, true, "test-id", fake_clock->wall));
    }
  }

  platform::Dirs dirs() const {
    return {data_dir(), dir.path / "run", dir.path / "resources", dir.path / "bin" / "orvanta-desktop",
            dir.path};
  }

  ServicesConfig services_config(
      const std::function<void(ServicesConfig&, const std::filesystem::path&)>& tweak) const {
    ServicesConfig c;
    c.home = dir.path / "home";
    c.executable = dir.path / "bin" / "orvanta-desktop";
    auto& p = c.paths;
    for (auto* tool : {&p.caffeinate, &p.killall, &p.osascript, &p.scutil, &p.sw_vers})
      *tool = stand_in(std::filesystem::path(*tool).filename().string());
    p.open = "/bin/true";  // opens nothing, succeeds
    for (auto* path :
         {&p.pmset, &p.login_framework, &p.media_remote_framework, &p.helper_socket, &p.cli_shim})
      *path = (dir.path / "absent" / std::filesystem::path(*path).filename()).string();
    if (tweak) tweak(c, dir.path);
    return c;
  }

  // A tool's stand-in by absolute path, as the shipped table names the real one: the first on PATH that a
  // test put in a temporary directory, so that a test that removes it finds nothing, never the machine's own
  // program of that name (Debian's caffeine package installs a /usr/bin/caffeinate). A tool without a
  // stand-in yet keeps its bare name, for the tests that put one on PATH after making the agent.
  static std::string stand_in(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::string temp = std::filesystem::temp_directory_path().string() + "/";
    for (size_t start = 0; start <= dirs.size();) {
      size_t end = std::min(dirs.find(':', start), dirs.size());
      std::string candidate = dirs.substr(start, end - start) + "/" + name;
      if (candidate.starts_with(temp) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
      start = end + 1;
    }
    return name;
  }

  AppState& state() { return app->state(); }
  std::filesystem::path data_dir() const { return dir.path / "data" / "com.orvanta.desktop"; }

  // Runs main-thread tasks as an event loop would, until done() holds (bounded: about five seconds).
  bool run_main_until(const std::function<bool()>& done) {
    for (int i = 0; i < 2500; ++i) {
      shell->run_pending_tasks();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // The tray as the main thread shows it, after every queued refresh ran.
  platform::TrayModel tray() {
    shell->run_pending_tasks();
    return shell->tray().model;
  }
  platform::MenuEntry menu_item(const std::string& id) {
    for (const auto& e : tray().menu)
      if (e.id == id) return e;
    return {};
  }
};

}  // namespace orvanta::testing
