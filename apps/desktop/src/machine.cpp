#include "machine.h"

#include "log.h"

namespace orvanta {

void lock_now(const AppHandle&) {
  log_line("lock: not available yet");
}
void sleep_now(const AppHandle&) {
  log_line("sleep: not available yet");
}
void lock_sleep(const AppHandle&) {
  log_line("lock_sleep: not available yet");
}
bool media_play_pause(const AppHandle&) {
  log_line("media_play_pause: not available yet");
  return false;
}

}  // namespace orvanta
