#pragma once
// State the settings page reads and changes: for now the onboarding sentinel.
#include <expected>
#include <filesystem>
#include <string>

#include "app.h"

namespace orvanta::settings {

std::expected<std::filesystem::path, std::string> onboarding_sentinel_path(const AppHandle& app);
bool is_onboarding_complete(const AppHandle& app);
std::expected<void, std::string> mark_onboarding_complete(const AppHandle& app);

}  // namespace orvanta::settings
