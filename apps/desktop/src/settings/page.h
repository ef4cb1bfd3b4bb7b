#pragma once
// The settings page as built into the agent, in the form the command bridge serves.
#include <vector>

#include "settings/bridge.h"

namespace orvanta::platform {

std::vector<PageAsset> settings_page_assets();

}  // namespace orvanta::platform
