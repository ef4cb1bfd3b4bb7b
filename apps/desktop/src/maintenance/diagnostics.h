#pragma once
// The diagnostics bundle: one JSON document describing the agent's situation for support, without secrets.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app.h"

namespace orvanta::diagnostics {

inline constexpr size_t kEventTail = 200;

// The host (and port) of a URL: no scheme, path, query or trailing dots.
std::optional<std::string> host_only(std::string_view text);

// Never fails: a section that cannot be filled says so inside the document.
nlohmann::json build_bundle(const AppHandle& app);

// Writes the bundle into the data directory and reveals it; (path, size in bytes) or an error text.
std::expected<std::pair<std::string, uint64_t>, std::string> export_bundle(const AppHandle& app);

// The tray's "Diagnostics": exports on a thread of its own.
void export_diagnostics_from_tray(const AppHandle& app);

}  // namespace orvanta::diagnostics
