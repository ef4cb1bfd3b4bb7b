#include "platform/macos/page_policy.h"

#include <string>

namespace orvanta::platform::macos {
namespace {

constexpr std::string_view kBridgeHost = "127.0.0.1";
constexpr std::string_view kInlineNotice = "about:blank";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

}  // namespace

bool on_bridge_origin(std::string_view url, uint16_t port) {
  if (port == 0) return false;
  std::string origin = "http://" + std::string(kBridgeHost) + ":" + std::to_string(port);
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool opens_outside(std::string_view url) {
  for (std::string_view scheme : {"http:", "https:", "mailto:"})
    if (starts_with_ascii_nocase(url, scheme)) return true;
  return false;
}

NavigationDecision decide_navigation(std::string_view url, uint16_t port, long navigation_type,
                                     bool in_this_window) {
  bool ours = port != 0 ? on_bridge_origin(url, port) : url == kInlineNotice;
  if (ours && in_this_window) return {.allow = true};
  // Only a link the user followed opens outside; the bridge's own pages never open a second window.
  bool followed = navigation_type == kNavigationLinkActivated;
  return {.allow = false, .open_outside = followed && !ours && opens_outside(url)};
}

}  // namespace orvanta::platform::macos
