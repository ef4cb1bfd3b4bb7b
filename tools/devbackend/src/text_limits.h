#pragma once
// Length limits on what owners and devices send, the same as the deployable backend's (its migrations name
// each one where it is checked). Texts are measured in characters (Unicode code points), so a form field with
// maxlength N always fits; sizes are in bytes. A longer text is refused with "<field>_too_long", except a
// command's outcome, which the agent never sends twice: it is cut to its limit instead.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::devbackend::limits {

inline constexpr size_t kDeviceName = 200;     // start_pairing's p_device_name: the Mac's computer name
inline constexpr size_t kPlatform = 64;        // "macos", "linux"
inline constexpr size_t kAppVersion = 64;      // "0.1.7"
inline constexpr size_t kDisplayName = 200;    // the owner's name for a device, after trimming
inline constexpr size_t kAction = 64;          // letters, digits and "_"
inline constexpr size_t kPayloadBytes = 8192;  // a command's payload, as PostgreSQL writes the jsonb value
inline constexpr size_t kNotificationTitle = 200;
inline constexpr size_t kNotificationBody = 2000;
inline constexpr size_t kCommandError = 2000;   // complete_command's p_error: cut, not refused
inline constexpr size_t kTicketSubject = 200;   // the settings page's own maxlength
inline constexpr size_t kTicketMessage = 5000;  // the settings page's own maxlength
inline constexpr size_t kTicketCategory = 64;
inline constexpr size_t kPairingCode = 32;  // what an owner types as a code; codes have six digits
inline constexpr size_t kEmail = 254;       // the longest address SMTP can carry
inline constexpr size_t kUserMetadataBytes = 4096;
inline constexpr size_t kPasswordMinChars = 6;  // the hosted auth service's default
inline constexpr size_t kPasswordMaxBytes = 72;

// Refused claims: an owner may fail this many within the window, and all owners together this many, before
// every claim answers "too_many_attempts" for the rest of the window. The second keeps throwaway accounts
// from walking the million codes together.
inline constexpr int64_t kClaimWindowMs = 600'000;
inline constexpr int kClaimFailuresPerOwner = 10;
inline constexpr int kClaimFailuresOverall = 100;

// Open pairing codes (waiting, not yet expired): start_pairing answers "too_many_open_codes" past the first
// limit for one claim token hash (an agent holds one code at a time) and "pairing_busy" past the second in
// all (a tenth of the million codes, so a free one is always quick to draw).
inline constexpr int64_t kOpenCodesPerClaim = 3;
inline constexpr int64_t kOpenCodesOverall = 100'000;

// Support tickets: a diagnostics bundle of at most 1 MiB as jsonb text ("diagnostics_too_long"), and at most
// 20 tickets per device in any 24 hours ("too_many_tickets").
inline constexpr size_t kTicketDiagnosticsBytes = 1 << 20;
inline constexpr int64_t kTicketsPerDevicePerWindow = 20;
inline constexpr int64_t kTicketWindowMs = 86'400'000;

}  // namespace orvanta::devbackend::limits

namespace orvanta::devbackend {

// Without the spaces, tabs and line breaks around it, as the database's btrim(text, E' \t\r\n').
std::string trim_space(std::string_view text);
// ASCII letters lower-cased, the rest unchanged.
std::string ascii_lower(std::string_view text);
// Code points in valid UTF-8 text (every byte that does not continue a sequence).
size_t utf8_chars(std::string_view text);
// The first `chars` code points of valid UTF-8 text.
std::string utf8_prefix(std::string_view text, size_t chars);
// The length of a JSON value's text as PostgreSQL writes jsonb: compact, with one space after each ':' and
// ','.
size_t jsonb_text_bytes(const nlohmann::ordered_json& value);

}  // namespace orvanta::devbackend
