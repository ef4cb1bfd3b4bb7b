#pragma once
// Detached worker threads. A thread the system refuses leaves the agent without a loop it relies on, so
// that is fatal rather than silently degraded.
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <utility>

namespace orvanta {

template <class F>
void spawn_or_abort(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace orvanta
