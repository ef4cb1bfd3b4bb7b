#pragma once
// What every shell does the same way: serve the embedded settings page and start the agent again.
#include <filesystem>
#include <string>
#include <vector>

#include "platform/bridge.h"
#include "platform/shell.h"

namespace orvanta::platform {

// The settings page as built into the agent, for the command bridge to serve.
std::vector<PageAsset> settings_page_assets();

// This process's arguments after argv[0] (empty where /proc is not mounted).
std::vector<std::string> self_arguments();

// Starts executable (this program when empty) again with this process's arguments, left running on its own.
Status relaunch(const std::filesystem::path& executable);

}  // namespace orvanta::platform
