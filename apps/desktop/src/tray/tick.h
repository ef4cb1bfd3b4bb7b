#pragma once
// The once-a-second tick: notices a wake from sleep, ends keep-awake sessions whose time is up, follows the
// system's appearance and redraws the tray.
#include <chrono>

#include "app/app.h"

namespace orvanta {

inline constexpr std::chrono::seconds kTickInterval{1};

void tick(const AppHandle& app);
// The tick thread: forever, sleep one interval, then tick.
void start_tick_thread(const AppHandle& app);

}  // namespace orvanta
