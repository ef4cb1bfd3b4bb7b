#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "clock.h"
#include "log.h"

namespace orvanta::helperd {

using PmsetArgs = std::array<std::string_view, 3>;
inline constexpr PmsetArgs kDisableSleep{"-a", "disablesleep", "1"};
inline constexpr PmsetArgs kRestoreSleep{"-a", "disablesleep", "0"};

// The arguments joined by single spaces, as log lines and error texts show them.
std::string args_text(const PmsetArgs& args);

// How a child ended: "exit status: {code}" or "signal: {n} ({NAME})".
std::string status_text(int wait_status);
bool exited_zero(int wait_status);

// Where pmset lives and how long a run may take.
struct Pmset {
  std::filesystem::path path;
  Duration timeout;
};

// Why a run gave no exit status: it could not be started (the system's error text), or it ran past the
// time-out and was killed and reaped (the complete text, naming the arguments).
struct PmsetFailure {
  bool started = false;
  std::string text;
};

// Runs pmset with the arguments, inheriting the daemon's standard streams, and waits for it up to the
// time-out. The wait status, or why there is none.
std::expected<int, PmsetFailure> run_pmset(const Pmset& pmset, const PmsetArgs& args);

// Switches disable-sleep off and logs the outcome; true when pmset exited 0.
bool restore_sleep(const Pmset& pmset, const Logger& log);

}  // namespace orvanta::helperd
