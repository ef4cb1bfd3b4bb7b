#pragma once
// The dashboard page, served from the program itself. Its script inserts every text that comes from devices,
// commands or tickets as text (textContent), never as markup.
#include <string_view>

namespace orvanta::devbackend {

extern const std::string_view kDashboardHtml;
extern const std::string_view kDashboardJs;
extern const std::string_view kDashboardCss;

}  // namespace orvanta::devbackend
