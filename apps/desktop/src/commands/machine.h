#pragma once
// One-shot machine actions: lock, sleep, lock + sleep, media play/pause, volume. They block the caller and
// return what happened: an error text when the machine did not do it.
#include <chrono>
#include <expected>
#include <string>

#include "app/app.h"

namespace orvanta {

using Outcome = std::expected<void, std::string>;

// Between locking and sleeping, so that the lock screen is up before the machine goes to sleep.
inline constexpr std::chrono::milliseconds kLockSleepPause{500};

Outcome lock_now(const AppHandle& app);
// Ends keep-awake first, then sleeps the machine.
Outcome sleep_now(const AppHandle& app);
// Logs the start in the event log, locks, waits, sleeps. A failed lock stops it there: the machine is not
// put to sleep unlocked.
Outcome lock_sleep(const AppHandle& app, std::chrono::milliseconds pause = kLockSleepPause);
Outcome media_play_pause(const AppHandle& app);
Outcome change_volume(const AppHandle& app, platform::VolumeStep step);

}  // namespace orvanta
