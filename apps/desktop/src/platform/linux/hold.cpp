/*
 * Starts and ends keep-awake sessions and decides whether the machine sleeps after one that held
 * the lid switch. hold_awake must get the logind inhibitor or it fails; the screen saver part is
 * optional. The hold it returns gives both back on release and, for a lid-closed session, reports
 * the end to the shared LidPolicy. A session that is being replaced has to be released as Replaced
 * before hold_awake runs for its successor, because that call settles the deferred choice.
 */
#include "platform/linux/hold.h"

#include <fmt/format.h>

#include "base/log.h"
#include "platform/linux/logind.h"
#include "platform/linux/screensaver.h"

namespace orvanta::platform::linux {
namespace {

constexpr uint64_t kSecsPerMinute = 60;
constexpr uint64_t kSecsPerHour = 3600;

class InhibitorHold final : public KeepAwakeHold {
 public:
  InhibitorHold(logind::Fd inhibitor, std::optional<screensaver::Inhibition> display,
                std::shared_ptr<LidPolicy> lid)
      : inhibitor_(std::move(inhibitor)), display_(std::move(display)), lid_(std::move(lid)) {}
  // After an explicit release this does nothing; otherwise dropping the hold counts as an ordinary
  // stop and may suspend the machine.
  ~InhibitorHold() override { release(HoldEnd::Stopped); }

  bool lapsed() override { return inhibitor_.get() >= 0 && logind::inhibitor_dropped(inhibitor_); }

  // The display first, then the inhibitor; only then may the lid put the machine to sleep.
  void release(HoldEnd how) override {
    // A closed inhibitor marks the hold as released, so the lid policy hears of each session's end
    // once.
    if (inhibitor_.get() < 0) return;
    if (display_) {
      if (auto done = screensaver::uninhibit(*display_); !done)
        logf("keep_awake: screen saver release failed: {} (non-fatal)", done.error());
      display_.reset();
    }
    inhibitor_.reset();
    if (lid_) lid_->session_ended(how);
    lid_.reset();
  }

 private:
  logind::Fd inhibitor_;
  std::optional<screensaver::Inhibition> display_;
  std::shared_ptr<LidPolicy> lid_;
};

// The display is the screen saver's: without one (a bare session, a desktop without the service) the
// session still keeps the machine itself awake.
std::optional<screensaver::Inhibition> inhibit_display(bus::Buses& buses, const std::string& why) {
  auto session = buses.get(bus::Kind::Session);
  if (!session) return std::nullopt;
  auto inhibited = screensaver::inhibit(*session, why);
  if (!inhibited) {
    logf("keep_awake: the display may still dim: {} (non-fatal)", inhibited.error());
    return std::nullopt;
  }
  return *inhibited;
}

std::expected<logind::Fd, std::string> inhibit_machine(bus::Buses& buses, bool lid_closed,
                                                       const std::string& why) {
  auto system = logind::system_bus(buses, "keep_awake_start");
  if (!system) return std::unexpected(system.error());
  auto fd =
      logind::inhibit(system->get(), lid_closed ? logind::kKeepAwakeLidClosed : logind::kKeepAwake, why);
  if (fd) return fd;
  // The prefix tells a refusal of the lid switch apart from a refusal of the plain inhibitor.
  if (lid_closed)
    return std::unexpected("lid_closed: systemd-logind refused to hold the lid switch for this session (" +
                           fd.error() + ")");
  return std::unexpected("keep_awake_start: systemd-logind refused the inhibitor (" + fd.error() + ")");
}

}  // namespace

void LidPolicy::session_ended(HoldEnd how) {
  if (how == HoldEnd::Replaced) {
    std::lock_guard lock(mutex_);
    deferred_ = true;
    return;
  }
  suspend_if_lid_shut();
}

// Settles a deferred end once: with deferred_ set, a session holding the lid switch cancels the
// suspend, and anything else, a failed start included, lets it go ahead. The flag is cleared
// either way, so a later start cannot act on it again.
void LidPolicy::next_session(bool holds_lid) {
  bool due = false;
  {
    std::lock_guard lock(mutex_);
    due = deferred_ && !holds_lid;
    deferred_ = false;
  }
  // Called with the lock given up, since suspend_if_lid_shut takes the same non-recursive mutex to
  // record the time.
  if (due) suspend_if_lid_shut();
}

bool LidPolicy::suspended_recently() {
  std::lock_guard lock(mutex_);
  return suspended_at_ && std::chrono::steady_clock::now() - *suspended_at_ < kRecentSuspend;
}

void LidPolicy::suspend_if_lid_shut() {
  auto system = buses_->get(bus::Kind::System);
  if (!system) return logf("keep_awake: cannot read the lid after a lid-closed session: {}", system.error());
  auto lid = logind::lid(system->get());
  if (!lid) return logf("keep_awake: cannot read the lid after a lid-closed session: {}", lid.error());
  // A docked machine stays awake with its lid shut.
  if (!lid->closed || lid->docked) return;
  auto slept = logind::suspend(system->get());
  if (!slept)
    return logf("keep_awake: lid-closed session ended with the lid shut; suspend failed: {}", slept.error());
  {
    std::lock_guard lock(mutex_);
    // Recorded only after logind accepted the call, so a failed suspend does not make
    // suspended_recently true.
    suspended_at_ = std::chrono::steady_clock::now();
  }
  log_line("keep_awake: lid-closed session ended with the lid shut; suspending");
}

// Shows the two largest units and drops the rest: 5400 gives "1h 30m", 3600 gives "1h 0m", 90
// gives "1m" and 45 gives "45s".
std::string inhibit_reason(uint64_t secs, bool lid_closed) {
  uint64_t h = secs / kSecsPerHour;
  uint64_t m = secs % kSecsPerHour / kSecsPerMinute;
  std::string length = h > 0   ? fmt::format("{}h {}m", h, m)
                       : m > 0 ? fmt::format("{}m", m)
                               : fmt::format("{}s", secs);
  return fmt::format("Keep-awake session{}, {}", lid_closed ? " with the lid closed" : "", length);
}

std::expected<std::unique_ptr<KeepAwakeHold>, std::string> hold_awake(bus::Buses& buses,
                                                                      std::shared_ptr<LidPolicy> lid,
                                                                      uint64_t secs, bool lid_closed) {
  std::string why = inhibit_reason(secs, lid_closed);
  auto machine = inhibit_machine(buses, lid_closed, why);
  // Runs before the error return, so a failed start also settles a deferred end. It needs a
  // non-null lid even when lid_closed is false.
  lid->next_session(lid_closed && machine.has_value());
  if (!machine) {
    log_line("keep_awake: " + machine.error());
    return std::unexpected(machine.error());
  }
  auto display = inhibit_display(buses, why);
  // Only a lid-closed session carries the policy; with a null pointer, release leaves the lid
  // alone.
  return std::make_unique<InhibitorHold>(std::move(*machine), std::move(display),
                                         lid_closed ? std::move(lid) : nullptr);
}

}  // namespace orvanta::platform::linux
