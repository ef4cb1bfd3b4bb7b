#pragma once
// Where the settings view may go: the command bridge's own origin and nothing else. A link the user follows
// elsewhere opens in their browser; everything else (a new window, another origin, a script's redirect) is
// refused. Decided on the URL text as WebKit hands it over, which it has already put in canonical form
// (lower-case scheme and host, the port only when it is not the scheme's default).
#include <cstdint>
#include <string_view>

namespace orvanta::platform::macos {

// WKNavigationType's value for a followed link.
inline constexpr long kNavigationLinkActivated = 0;

// Whether url is on http://127.0.0.1:{port} exactly: scheme, host and port, with nothing (such as user
// information) between them and the path.
bool on_bridge_origin(std::string_view url, uint16_t port);
// Schemes that may leave the window for the user's own programs.
bool opens_outside(std::string_view url);

struct NavigationDecision {
  bool allow = false;
  bool open_outside = false;
  bool operator==(const NavigationDecision&) const = default;
};

// port 0: no bridge runs, and the window shows only its inline notice (about:blank).
NavigationDecision decide_navigation(std::string_view url, uint16_t port, long navigation_type,
                                     bool in_this_window);

}  // namespace orvanta::platform::macos
