#pragma once
// User preferences in prefs.json.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace orvanta::prefs {

struct Prefs {
  bool keep_awake_show_seconds = false;
  bool analytics_enabled = true;
  std::optional<std::string> analytics_id;
  bool operator==(const Prefs&) const = default;
};

std::expected<std::filesystem::path, std::string> prefs_path(const AppHandle& app);

// Never fails: anything unreadable or malformed gives the defaults, silently.
Prefs load(const AppHandle& app);

// Replaces prefs.json whole (a new file gets mode 0600, an existing one keeps its mode).
std::expected<void, std::string> save(const AppHandle& app, const Prefs& prefs);

std::optional<Prefs> parse(std::string_view text);
std::string serialize(const Prefs& prefs);

}  // namespace orvanta::prefs
