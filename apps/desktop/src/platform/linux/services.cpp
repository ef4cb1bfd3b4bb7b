#include "platform/linux/services.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/log.h"
#include "base/threads.h"
#include "platform/linux/autostart.h"
#include "platform/linux/logind.h"
#include "platform/linux/notifications.h"
#include "platform/linux/screensaver.h"
#include "platform/linux/volume.h"

namespace orvanta::platform::linux {
namespace {

constexpr const char* kNoHelper =
    "Lid-closed mode needs no helper on Linux: systemd-logind holds the lid switch while a session runs.";
constexpr const char* kCanSuspendYes = "yes";

}  // namespace

std::string lock_unconfirmed(std::chrono::milliseconds wait) {
  std::string within = wait.count() % 1000 == 0 ? fmt::format("{} s", wait.count() / 1000)
                                                : fmt::format("{} ms", wait.count());
  return "lock: no screen locker confirmed the lock within " + within;
}

Config config_from_environment(const std::filesystem::path& executable, const std::filesystem::path& home) {
  Config c;
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path is taken. Unset, empty or relative values, such as "conf", fall back to
  // .config under home.
  c.config_home = config_home && *config_home == '/' ? std::filesystem::path(config_home) : home / ".config";
  c.autostart_dir = c.config_home / "autostart";
  c.executable = executable;
  c.volume_program = volume::program_for(executable);
  return c;
}

Services::Services(Config config) : config_(std::move(config)), appearance_(config_.config_home) {
  buses_->on_new_connection([this](bus::Kind kind, const bus::Connection& c) { follow(kind, c); });
}

Services::~Services() {
  buses_->on_new_connection({});
  presence_.set_listener({});
}

// Signals are delivered on the services' own loop, so they are subscribed there.
void Services::follow(bus::Kind kind, const bus::Connection& c) {
  loop_.run_sync([&] {
    std::lock_guard lock(subscriptions_mutex_);
    std::erase_if(subscriptions_, [](const bus::Subscription& s) { return s.stale(); });
    bool system = kind == bus::Kind::System;
    auto names = system ? std::span<const char* const>(presence::kSystemNames)
                        : std::span<const char* const>(presence::kSessionNames);
    for (auto& owner : presence_.follow(c, names)) subscriptions_.push_back(std::move(owner));
    if (system) return;
    subscriptions_.push_back(media_activity_.follow(c));
    subscriptions_.push_back(appearance_.follow(c));
  });
}

void Services::watch_capabilities(std::function<void()> changed) {
  presence_.set_listener(std::move(changed));
  // Connections follow the watched names from when they are made: both buses, now.
  (void)buses_->get(bus::Kind::System);
  (void)buses_->get(bus::Kind::Session);
}

std::string Services::device_name() {
  return facts::device_name(*buses_);
}

std::optional<std::string> Services::os_version() {
  return facts::read_os_version(config_.os_release);
}

Capabilities Services::capabilities() {
  Capabilities c;
  c.can_change_volume = volume::output_available(config_.volume_program).has_value();
  auto system = logind::system_bus(*buses_, "capabilities");
  {
    std::lock_guard lock(logind_mutex_);
    logind_answered_ = system.has_value();
  }
  if (!system) return c;
  c.can_keep_awake = true;
  c.can_lock_screen = logind::session_path(system->get()).has_value();
  auto can = logind::can_suspend(system->get());
  c.can_sleep_machine = can && *can == kCanSuspendYes;
  return c;
}

Appearance Services::appearance() {
  return appearance_.current(*buses_);
}

std::expected<std::unique_ptr<KeepAwakeHold>, std::string> Services::hold_awake(uint64_t secs,
                                                                                bool lid_closed) {
  return linux::hold_awake(*buses_, lid_, secs, lid_closed);
}

// Whether a screen locker has confirmed the lock by the deadline: the session reports itself locked, or the
// session's screen saver is active (lockers that answer logind but never set the hint). Each question is
// bounded by what is left of the wait.
bool Services::confirmed_locked(GDBusConnection* system, const std::string& session,
                                std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  while (true) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now());
    auto ask = std::clamp(left, milliseconds(1), bus::kCallTimeout);
    auto hint = bus::get_property(system, logind::session(session), "LockedHint", ask);
    if (hint && g_variant_is_of_type(hint->get(), G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_get_boolean(hint->get()))
      return true;
    if (auto desktop = buses_->get(bus::Kind::Session)) {
      auto on = screensaver::active(*desktop, ask);
      if (on && *on) return true;
    }
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(
        std::min(kLockPoll, duration_cast<milliseconds>(deadline - steady_clock::now())));
  }
}

Status Services::lock_screen() {
  auto system = logind::system_bus(*buses_, "lock");
  if (!system) return std::unexpected(system.error());
  auto session = logind::session_path(system->get());
  if (!session) return std::unexpected("lock: no login session to lock (" + session.error() + ")");
  auto deadline = std::chrono::steady_clock::now() + config_.lock_wait;
  if (auto sent = logind::lock(system->get(), *session); !sent)
    return std::unexpected("lock: " + sent.error());
  // logind answers before any lock screen is up, and whether there is a screen locker at all it cannot say:
  // the lock holds only once one confirms it.
  if (!confirmed_locked(system->get(), *session, deadline))
    return std::unexpected(lock_unconfirmed(config_.lock_wait));
  return {};
}

Status Services::sleep_now() {
  // The end of a lid-closed session with the lid shut has just asked for the same suspend.
  if (lid_->suspended_recently()) {
    log_line("sleep: suspend already requested");
    return {};
  }
  auto system = logind::system_bus(*buses_, "sleep");
  if (!system) return std::unexpected(system.error());
  auto can = logind::can_suspend(system->get());
  if (!can) return std::unexpected("sleep: " + can.error());
  // Asking first lets the error carry logind's own answer, for example "CanSuspend: challenge".
  if (*can != kCanSuspendYes)
    return std::unexpected("sleep: this session may not suspend the machine (CanSuspend: " + *can + ")");
  if (auto done = logind::suspend(system->get()); !done) return std::unexpected("sleep: " + done.error());
  log_line("sleep: suspend requested");
  return {};
}

Status Services::media_play_pause() {
  auto session = buses_->get(bus::Kind::Session);
  if (!session) return std::unexpected("media_play_pause: no media player (" + session.error() + ")");
  // media_activity_ is filled by the signals follow_session subscribed to, and helps choose
  // between players when none is playing.
  return mpris::play_pause(*session, media_activity_);
}

Status Services::change_volume(VolumeStep step) {
  return volume::change(config_.volume_program, step);
}

Status Services::autostart_enable() {
  return autostart::enable(config_.autostart_dir, config_.executable);
}

Status Services::autostart_disable() {
  return autostart::disable(config_.autostart_dir);
}

std::expected<bool, std::string> Services::autostart_is_enabled() {
  return autostart::is_enabled(config_.autostart_dir);
}

std::expected<ExitStatus, std::string> Services::open(const std::string& target) {
  return opener::open(config_.opener, target);
}

std::expected<ExitStatus, std::string> Services::reveal(const std::string& file) {
  return opener::reveal(config_.opener, file);
}

// The bus work runs on a thread of its own: the settings snapshot asks from the main thread and must not
// wait for a bus.
void Services::notification_request_authorization(std::function<void(bool granted, bool error)> done) {
  // The thread's function holds copies of buses_ and done, not this, since it may still be running
  // after this call has returned.
  spawn_or_report(
      [buses = buses_, done] {
        bool granted = notifications::reachable(*buses).has_value();
        // There is no separate refusal: an answer gives (true, false), a failure gives (false,
        // true).
        done(granted, !granted);
      },
      [&](const char*) { done(false, true); });
}

void Services::notification_settings(std::function<void(NotificationStatus status)> done) {
  spawn_or_report(
      [buses = buses_, done] {
        // A service that cannot be reached is reported as undetermined, not as denied.
        done(notifications::reachable(*buses) ? notifications::kAuthorized : notifications::kNotDetermined);
      },
      [](const char*) {});
}

// The id is ignored: two calls with the same id show two banners.
void Services::notification_add(const std::string&, const std::string& title, const std::string& body,
                                std::function<void(bool error)> done) {
  spawn_or_report(
      [buses = buses_, title, body, done] {
        auto shown = notifications::notify(*buses, title, body);
        // Not shown: the text still reaches whoever reads the agent's output.
        if (!shown) logf("notification: {} — {} (not shown: {})", title, body, shown.error());
        done(!shown.has_value());
      },
      [&](const char*) { done(true); });
}

HelperStatus Services::helper_status() {
  std::optional<bool> answered;
  {
    std::lock_guard lock(logind_mutex_);
    answered = logind_answered_;
  }
  if (!answered) answered = logind::system_bus(*buses_, "lid_closed").has_value();
  if (*answered) return {.state = kHelperNotNeeded};
  return {.state = "error",
          .detail = std::string("systemd-logind is not reachable, so lid-closed mode cannot start.")};
}

Status Services::install_helper() {
  // Fails on every call, with a text that says why there is nothing to install.
  return std::unexpected(kNoHelper);
}

Status Services::uninstall_helper() {
  return std::unexpected(kNoHelper);
}

Status Services::run_privileged(const std::string& script) {
  return privileged::run(config_.pkexec, script);
}

}  // namespace orvanta::platform::linux
