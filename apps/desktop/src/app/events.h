#pragma once
// The event log: actions that take the Mac away from the agent (Lock + Sleep), one JSON object per line,
// so that a later run can close what was started but never finished.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace orvanta::events {

inline constexpr mode_t kLogFileMode = 0600;

enum class Phase { Started, Completed };

struct Event {
  std::string id;
  std::string ts;
  std::string action;
  Phase phase = Phase::Started;
  std::optional<std::string> via;
};

std::expected<std::filesystem::path, std::string> log_path(const AppHandle& app);

// Never fails towards the caller; problems are printed.
void append(const AppHandle& app, const Event& event);

// Appends a completion for every started action that has none; returns how many it wrote.
size_t reconcile_pending(const AppHandle& app, const std::string& via);

// One line of the log, without its line feed; nullopt for anything that is not an event.
std::optional<Event> parse_line(std::string_view line);
std::string to_line(const Event& event);

}  // namespace orvanta::events
