#pragma once
// Detached worker threads, with the two answers to a system that refuses one: start-up's loops are
// essential, so losing one is fatal; any other work reports its own line and the agent goes on.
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

// report(what) gets the system's reason when no thread could be started; returns whether one was.
template <class F, class Report>
bool spawn_or_report(F&& body, Report&& report) {
  try {
    std::thread(std::forward<F>(body)).detach();
    return true;
  } catch (const std::system_error& e) {
    std::forward<Report>(report)(e.what());
    return false;
  }
}

}  // namespace orvanta
