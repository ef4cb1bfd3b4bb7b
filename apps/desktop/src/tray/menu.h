#pragma once
// The tray menu's actions. Clicks arrive on the main thread; whatever waits for the machine or the network
// runs on a worker, so the tray and the settings page stay responsive.
#include <string>

#include "app/app.h"

namespace orvanta {

// Runs the on-click action of a menu item (main thread). Unknown ids and the status lines do nothing.
void dispatch_menu_event(const AppHandle& app, const std::string& id);

// Quit: stop keep-awake, mark shutting down, tell the backend we go offline, exit 0.
void quit(const AppHandle& app);

void toggle_remote_enabled(const AppHandle& app);

}  // namespace orvanta
