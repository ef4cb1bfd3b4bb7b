#pragma once
// What the agent keeps on disk about its pairing: pairing.json, removed_notice.json and the
// command-line configuration ~/.orvanta/config, the local half of unpairing, the offline beacon, and the
// two small functions that make a device's label.
//
// The three files are written by atomic replace (a 0600 temporary file beside the target, then rename), so a
// crash never leaves a torn pairing record; each is 0600 after every write. Forms and names are unchanged.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/app.h"
#include "cloud/backend.h"

namespace orvanta::pairing {

inline constexpr const char* kRecordFile = "pairing.json";
inline constexpr const char* kRemovedNoticeFile = "removed_notice.json";
inline constexpr const char* kCliConfigDir = ".orvanta";
inline constexpr const char* kCliConfigFile = "config";
// Owner-only: these files hold the device token (and the notice sits beside them).
inline constexpr mode_t kSecretFileMode = 0600;
inline constexpr mode_t kCliConfigDirMode = 0700;

struct PairingRecord {
  std::string device_id;
  std::string device_token;  // secret: never logged
  std::string device_name;
  std::optional<std::string> display_name;
  std::string paired_at;  // UTC RFC 3339 with milliseconds and "Z"
  bool operator==(const PairingRecord&) const = default;
};

struct RemovedNotice {
  std::string device_label;
  std::string removed_at;  // UTC RFC 3339 with milliseconds and "Z"
  bool operator==(const RemovedNotice&) const = default;
};

// File forms. pairing.json and removed_notice.json: two-space pretty JSON, members in record order,
// no trailing newline. The CLI configuration: members in ascending name order, then one newline.
std::string record_text(const PairingRecord& record);
std::string removed_notice_text(const RemovedNotice& notice);
std::string cli_config_text(const backend::SupabaseConfig& config, const PairingRecord& record);
// An object, or an array of the values in member order; unknown members are ignored; none when malformed.
std::optional<PairingRecord> parse_record(std::string_view text);
std::optional<RemovedNotice> parse_removed_notice(std::string_view text);

// Paths; the data directory is created (default mode) if missing.
std::expected<std::filesystem::path, std::string> record_path(const AppHandle& app);
std::expected<std::filesystem::path, std::string> removed_notice_path(const AppHandle& app);
// $HOME/.orvanta/config (the password database's home when HOME is unset).
std::expected<std::filesystem::path, std::string> cli_config_path(const AppHandle& app);

// None when absent, unreadable or malformed; no message.
std::optional<PairingRecord> load_record(const AppHandle& app);
// Writes pairing.json, then clears the removed notice (a failure there is logged, not returned).
std::expected<void, std::string> save_record(const AppHandle& app, const PairingRecord& record);
std::expected<void, std::string> save_cli_config(const AppHandle& app, const backend::SupabaseConfig& config,
                                                 const PairingRecord& record);

std::optional<RemovedNotice> read_removed_notice(const AppHandle& app);
// removed_at is the app clock's wall time.
std::expected<void, std::string> write_removed_notice(const AppHandle& app, const std::string& label);
std::expected<void, std::string> clear_removed_notice(const AppHandle& app);

// Removes pairing.json (failure is returned at once), then the CLI configuration (failure only logged).
// removed_notice.json is left alone.
std::expected<void, std::string> delete_local_records(const AppHandle& app);

// device_offline with the stored record's token, 3 s time-out; the outcome is only logged.
void send_offline_beacon(const AppHandle& app);

// The trimmed override when non-empty, else the fallback.
std::string resolved_name(const std::string& fallback, const std::optional<std::string>& override_name);
// The trimmed text, or none when absent or blank.
std::optional<std::string> normalized_override(const std::optional<std::string>& text);

}  // namespace orvanta::pairing
