#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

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

// Runs pmset with the arguments, inheriting the daemon's standard streams, and waits for it.
// The wait status, or why it could not be started.
std::expected<int, std::string> run_pmset(const std::filesystem::path& pmset, const PmsetArgs& args);

// Switches disable-sleep off; logs the outcome and reports nothing.
void restore_sleep(const std::filesystem::path& pmset, const Logger& log);

}  // namespace orvanta::helperd
