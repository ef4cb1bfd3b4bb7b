#include "commands/machine.h"

#include <thread>

#include "app/events.h"
#include "base/ids.h"
#include "base/timefmt.h"
#include "commands/keep_awake.h"

namespace orvanta {
namespace {

void log_event(const AppHandle& app, const std::string& id, events::Phase phase,
               std::optional<std::string> via) {
  events::append(app, events::Event{id, timefmt::rfc3339_millis(app->clock().wall()), "lock_sleep", phase,
                                    std::move(via)});
}

}  // namespace

Outcome lock_now(const AppHandle& app) {
  return app->services().lock_screen();
}

Outcome sleep_now(const AppHandle& app) {
  stop_keep_awake(app);
  return app->services().sleep_now();
}

Outcome lock_sleep(const AppHandle& app, std::chrono::milliseconds pause) {
  // Written first: if the machine sleeps before anything else happens, the next start or wake closes it.
  std::string id = ids::new_uuid_v4();
  log_event(app, id, events::Phase::Started, std::nullopt);
  auto outcome = lock_now(app);
  if (outcome) {
    std::this_thread::sleep_for(pause);
    outcome = sleep_now(app);
  }
  // The start is closed at once, so no later run closes it as if the machine had slept.
  if (!outcome) log_event(app, id, events::Phase::Completed, "failed");
  return outcome;
}

Outcome media_play_pause(const AppHandle& app) {
  return app->services().media_play_pause();
}

Outcome change_volume(const AppHandle& app, platform::VolumeStep step) {
  return app->services().change_volume(step);
}

}  // namespace orvanta
