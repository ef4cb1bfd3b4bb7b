#pragma once
// The backend's data: pairing codes, devices, commands, support tickets, usage events and the update
// manifest. Each operation is one transaction on the shared connection; times are passed in (Unix ms) so
// that callers decide what "now" is.
//
// Errors are short codes ("invalid_token", "unknown_code", "code_expired", "already_claimed",
// "unknown_device", "unknown_command", "invalid_action", "<field>_too_long", ...) or "db: {error}"; the HTTP
// layer maps them to statuses. The owners' operations are those of the deployable backend's owner functions,
// with the same checks in the same order, so that both answer alike.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "db.h"

namespace orvanta::devbackend {

using Json = nlohmann::ordered_json;

// Command states. A command is handed out while "queued"; "held" means the agent has it in hand (a delayed
// action waiting to fire) and answers later; the other three are final.
inline constexpr const char* kQueued = "queued";
inline constexpr const char* kHeld = "held";
inline constexpr const char* kSucceeded = "succeeded";
inline constexpr const char* kFailed = "failed";
inline constexpr const char* kCancelled = "cancelled";

// A device counts as online this long after its last heartbeat (three missed 15-second beats).
inline constexpr int64_t kOnlineWindowMs = 45'000;
// Commands handed out per poll; the rest follow in later polls.
inline constexpr int64_t kFetchBatch = 50;

struct PairingResult {
  std::string device_id;
  std::string device_token;
};

struct Heartbeat {
  bool remote_enabled = false;
  std::optional<std::string> keep_awake_until;
  std::string app_version;
  bool keep_awake_lid_closed = false;
};

// Who an owner-side operation acts for: a signed-in owner reaches only the devices they own; the control API
// (kEveryDevice) reaches all of them.
using OwnerId = std::optional<std::string>;
inline const OwnerId kEveryDevice;

// A command as queue_command takes it; an absent member is the database function's NULL.
struct NewCommand {
  std::string device_id;
  std::optional<std::string> action;
  std::optional<Json> payload = Json::object();
  std::optional<int64_t> expires_in_secs = 300;
};

struct Ticket {
  std::string app_version;
  std::string category;
  std::string subject;
  std::string message;
  std::string platform;
  Json diagnostics;
};

// Pairing.
std::expected<std::string, std::string> start_pairing(Db& db, int64_t now, int64_t code_ttl_ms,
                                                      const std::string& device_name,
                                                      const std::string& platform,
                                                      const std::string& claim_token_hash);
// The device's token the first time a claimed code is checked with its claim token hash; nullopt before the
// claim, for a wrong hash, and every time after the token was handed out.
std::expected<std::optional<PairingResult>, std::string> check_pairing(Db& db, int64_t now,
                                                                       const std::string& code,
                                                                       const std::string& claim_token_hash);
// The control API's claim: no limit on refusals; the device belongs to owner, or to nobody.
std::expected<std::string, std::string> claim_code(Db& db, int64_t now, const std::string& code,
                                                   const OwnerId& owner = kEveryDevice);
// A signed-in owner's claim: {"device_id", "error": null} or {"device_id": null, "error": refusal}. Refusals
// are answers so that they count toward the limits; "code_too_long" is an error.
std::expected<Json, std::string> claim_pairing_code(Db& db, int64_t now, const std::string& owner,
                                                    const std::optional<std::string>& code);
std::expected<Json, std::string> list_pairings(Db& db, int64_t now);

// Devices. Every device-side operation identifies the device by its token alone.
std::expected<bool, std::string> record_heartbeat(Db& db, int64_t now, const std::string& token,
                                                  const Heartbeat& beat);
std::expected<void, std::string> mark_offline(Db& db, const std::string& token);
std::expected<Json, std::string> device_self(Db& db, const std::string& token);
std::expected<std::optional<std::string>, std::string> device_for_token(Db& db, const std::string& token);
std::expected<Json, std::string> list_devices(Db& db, int64_t now);
// display_name: trimmed and non-empty, or null to clear it. {"id", "display_name"}.
std::expected<Json, std::string> rename_device(Db& db, const OwnerId& owner, const std::string& device_id,
                                               const std::optional<std::string>& display_name);
// Deletes a device with its commands, tickets and pairing; its token is gone with it.
std::expected<bool, std::string> remove_device(Db& db, const OwnerId& owner, const std::string& device_id);
// The same inside the caller's transaction, for a device already known to be there.
std::expected<void, std::string> remove_device_locked(Db& db, const std::string& device_id);
// The id of the user with this e-mail (compared as written lower-case).
std::expected<std::optional<std::string>, std::string> user_by_email(Db& db, const std::string& email);

// Commands.
std::expected<Json, std::string> queue_command(Db& db, int64_t now, const OwnerId& owner,
                                               const NewCommand& command);
std::expected<Json, std::string> fetch_commands(Db& db, const std::string& token);
std::expected<void, std::string> complete_command(Db& db, int64_t now, const std::string& token,
                                                  const std::string& command_id, const std::string& status,
                                                  const std::optional<std::string>& error);
std::expected<bool, std::string> cancel_command(Db& db, int64_t now, const std::string& token,
                                                const std::string& command_id);
std::expected<bool, std::string> cancel_command_by_id(Db& db, int64_t now, const std::string& command_id);
// The dashboard's Cancel: {"outcome": "cancelled" | "already_final" | "sent_to_device", "request_id"}. A
// delayed lock or sleep the Mac may already hold is asked of the Mac through a "cancel_pending_lock" command.
std::expected<Json, std::string> withdraw_command(Db& db, int64_t now, const std::string& owner,
                                                  const std::string& command_id);
std::expected<Json, std::string> list_commands(Db& db, const std::optional<std::string>& device_id);

// Support tickets, usage events, update manifest.
std::expected<std::string, std::string> add_ticket(Db& db, int64_t now, const std::string& token,
                                                   const Ticket& ticket);
std::expected<Json, std::string> list_tickets(Db& db);
std::expected<void, std::string> add_capture(Db& db, int64_t now, const std::string& event,
                                             const std::string& distinct_id, const Json& properties);
std::expected<Json, std::string> list_captures(Db& db);
std::expected<Json, std::string> manifest(Db& db);
std::expected<void, std::string> set_manifest(Db& db, const Json& manifest);

}  // namespace orvanta::devbackend
