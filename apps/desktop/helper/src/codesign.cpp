/*
 * Decides whether the process at the other end of a socket runs code signed by the expected team
 * under the expected identifier. On Apple systems the peer's audit token is read from the socket,
 * turned into a code object through Security functions resolved at run time, and checked against a
 * requirement built from the policy. Each step needs the result of the one before, and any failure
 * ends in false, so acceptance has a single exit at the end. Other platforms always refuse.
 */
#include "codesign.h"

#include <dlfcn.h>

#include <fmt/format.h>

#if defined(__APPLE__)
#include <CoreFoundation/CoreFoundation.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <memory>
#include <type_traits>
#endif

namespace orvanta::helperd {

// Both values are placed verbatim between double quotes, so neither may contain one. Team "AB12"
// and identifier "x.agent" end the text with: certificate leaf[subject.OU] = "AB12" and identifier
// "x.agent".
std::string code_requirement(std::string_view team, std::string_view identifier) {
  return fmt::format(R"(anchor apple generic and certificate leaf[subject.OU] = "{}" and identifier "{}")",
                     team, identifier);
}

std::expected<SecurityApi, std::string> open_security(const std::filesystem::path& framework) {
  void* handle = dlopen(framework.c_str(), RTLD_LAZY);
  if (handle == nullptr) return std::unexpected(std::string("dlopen(Security) failed"));
  SecurityApi api{
      .guest_attribute_audit = dlsym(handle, "kSecGuestAttributeAudit"),
      .copy_guest_with_attributes = dlsym(handle, "SecCodeCopyGuestWithAttributes"),
      .requirement_create_with_string = dlsym(handle, "SecRequirementCreateWithString"),
      .check_validity = dlsym(handle, "SecCodeCheckValidity"),
  };
  // All four or nothing: callers cast and call these pointers without checking them again.
  if (api.guest_attribute_audit == nullptr || api.copy_guest_with_attributes == nullptr ||
      api.requirement_create_with_string == nullptr || api.check_validity == nullptr) {
    return std::unexpected(std::string("a Security symbol was unresolved"));
  }
  return api;
}

#if defined(__APPLE__)

namespace {

// The Security types are opaque CoreFoundation objects; the framework's headers are not used because the
// framework itself is not linked.
using CopyGuestWithAttributes = OSStatus (*)(CFTypeRef host, CFDictionaryRef attributes, uint32_t flags,
                                             CFTypeRef* guest);
using RequirementCreateWithString = OSStatus (*)(CFStringRef text, uint32_t flags, CFTypeRef* requirement);
using CheckValidity = OSStatus (*)(CFTypeRef code, uint32_t flags, CFTypeRef requirement);

// CFRelease must not be given null. unique_ptr skips its deleter for a null pointer, so a holder
// of a failed create call is harmless.
struct CfRelease {
  void operator()(CFTypeRef object) const { CFRelease(object); }
};
using CfHolder = std::unique_ptr<std::remove_pointer_t<CFTypeRef>, CfRelease>;

}  // namespace

bool verify_code_signature(int fd, const PeerPolicy& policy, const Logger& log) {
  std::array<unsigned char, 32> token{};
  socklen_t length = token.size();
  // length goes in as the buffer size and comes back as the bytes written. Anything other than 32
  // is refused, since a partial token would be padded with the zeros from its initialization.
  if (getsockopt(fd, SOL_LOCAL, LOCAL_PEERTOKEN, token.data(), &length) != 0 || length != token.size()) {
    log("could not read peer audit token");
    return false;
  }
  CfHolder data(CFDataCreate(kCFAllocatorDefault, token.data(), static_cast<CFIndex>(token.size())));
  if (!data) return false;

  auto api = open_security(policy.security_framework);
  if (!api) {
    log.line(api.error());
    return false;
  }
  const auto copy_guest = reinterpret_cast<CopyGuestWithAttributes>(api->copy_guest_with_attributes);
  const auto create_requirement =
      reinterpret_cast<RequirementCreateWithString>(api->requirement_create_with_string);
  const auto check_validity = reinterpret_cast<CheckValidity>(api->check_validity);

  // dlsym gives the address of the framework's variable, not the string itself, hence the
  // dereference. The function pointers above need only a cast.
  const void* keys[] = {*static_cast<const CFStringRef*>(api->guest_attribute_audit)};
  const void* values[] = {data.get()};
  // The type callbacks make the dictionary retain its key and value, and the count of 1 must match
  // both arrays.
  CfHolder attributes(CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                         &kCFTypeDictionaryValueCallBacks));
  if (!attributes) return false;

  CFTypeRef guest_ref = nullptr;
  // A null host starts the lookup at the system's own code-signing root, and the audit token picks
  // the process.
  OSStatus status = copy_guest(nullptr, static_cast<CFDictionaryRef>(attributes.get()), 0, &guest_ref);
  // Taken over before the status is looked at, so an object that was handed back is released on
  // each path.
  CfHolder guest(guest_ref);
  if (status != 0 || !guest) {
    log("SecCodeCopyGuestWithAttributes failed ({})", static_cast<int32_t>(status));
    return false;
  }

  const std::string text = code_requirement(policy.team_id, policy.agent_identifier);
  CfHolder text_ref(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                            static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false));
  if (!text_ref) return false;

  CFTypeRef requirement_ref = nullptr;
  status = create_requirement(static_cast<CFStringRef>(text_ref.get()), 0, &requirement_ref);
  CfHolder requirement(requirement_ref);
  if (status != 0 || !requirement) {
    log("SecRequirementCreateWithString failed ({})", static_cast<int32_t>(status));
    return false;
  }

  // Finding the guest only identifies the process. This call both validates its signature and
  // tests it against the requirement, and just a zero status passes.
  status = check_validity(guest.get(), 0, requirement.get());
  if (status != 0) {
    log("peer does not satisfy code requirement ({})", static_cast<int32_t>(status));
    return false;
  }
  return true;
}

#else

bool verify_code_signature(int, const PeerPolicy&, const Logger& log) {
  // Only macOS gives a socket peer's audit token.
  log("could not read peer audit token");
  return false;
}

#endif

}  // namespace orvanta::helperd
