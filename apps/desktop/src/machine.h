#pragma once
// One-shot machine actions: lock, sleep, lock + sleep, media play/pause. They block the caller and report
// failures only as log lines (media_play_pause also returns whether the command was delivered).
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"

namespace orvanta {

// Between locking and sleeping, so that the lock screen is up before the Mac goes to sleep.
inline constexpr std::chrono::milliseconds kLockSleepPause{500};

void lock_now(const AppHandle& app);
// Ends keep-awake (and every other caffeinate), logs what still holds the Mac awake, then sleeps it.
void sleep_now(const AppHandle& app);
void lock_sleep(const AppHandle& app);
void lock_sleep(const AppHandle& app, std::chrono::milliseconds pause);
bool media_play_pause(const AppHandle& app);

// The log lines for `pmset -g assertions` output: a heading, then every non-blank line listed after the
// "Listed by owning process" header, trimmed and indented by two spaces; nothing when there is none.
std::vector<std::string> assertion_log_lines(std::string_view pmset_output);

}  // namespace orvanta
