#pragma once
// The update check: the latest released version from a small manifest, compared with ours. The agent never
// updates itself; it only tells the user and opens the download page.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"

namespace orvanta::update {

inline constexpr std::chrono::milliseconds kManifestTimeout{8'000};

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::optional<std::string> pre;
};

struct UpdateCheck {
  std::string current;
  std::optional<std::string> latest;
  bool update_available = false;
  std::string download_url;
  std::optional<std::string> notes;
  std::optional<std::string> error;
};

nlohmann::ordered_json to_json(const UpdateCheck& check);

std::optional<Version> parse_version(std::string_view text);
// Negative when a is older than b, zero when equal, positive when newer.
int compare(const Version& a, const Version& b);

std::string manifest_url();
std::string download_url();
UpdateCheck failed(const std::string& error);
UpdateCheck check();

// Settings window commands.
UpdateCheck settings_check_for_updates(const AppHandle& app);
void settings_open_download_page(const AppHandle& app);

// Tray: a thread that checks and always tells the outcome by a notification.
void check_from_tray(const AppHandle& app);
// Start-up: a notification only when a newer version exists.
void notify_if_update_available(const AppHandle& app);

}  // namespace orvanta::update
