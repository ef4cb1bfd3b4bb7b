#pragma once
// One-shot machine actions: lock, sleep, lock + sleep, media play/pause.
#include "app.h"

namespace orvanta {

void lock_now(const AppHandle& app);
void sleep_now(const AppHandle& app);
void lock_sleep(const AppHandle& app);
bool media_play_pause(const AppHandle& app);

}  // namespace orvanta
