#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "config.h"
#include "log.h"

namespace orvanta::helperd {

// The code requirement the agent's signature must satisfy.
std::string code_requirement(std::string_view team, std::string_view identifier);

// The four Security framework entry points, looked up at run time.
struct SecurityApi {
  void* guest_attribute_audit = nullptr;  // data symbol: the address of a CFStringRef
  void* copy_guest_with_attributes = nullptr;
  void* requirement_create_with_string = nullptr;
  void* check_validity = nullptr;
};

// Opens the framework (the handle is never closed) and resolves the entry points, or gives the log text of
// the failing step.
std::expected<SecurityApi, std::string> open_security(const std::filesystem::path& framework);

// Authorizes the peer of a connected socket by the code signature behind its audit token. Logs the failing
// step. Without audit tokens (anything but macOS) it refuses at the first step.
bool verify_code_signature(int fd, const PeerPolicy& policy, const Logger& log);

}  // namespace orvanta::helperd
