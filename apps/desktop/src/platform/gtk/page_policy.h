#pragma once
// Which addresses the settings view may show and which it hands to the user's browser.
#include <cstdint>

namespace orvanta::platform::gtk {

// Whether uri is on http://127.0.0.1:{port} exactly (scheme, host and port).
bool same_origin(const char* uri, uint16_t port);
// Schemes that may leave the window for the user's own programs.
bool opens_outside(const char* uri);

}  // namespace orvanta::platform::gtk
