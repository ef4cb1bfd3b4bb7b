/*
 * Holds the backend's operations on pairings, devices, commands, tickets, captures and the
 * manifest, each working on the Db it is given. A device starts with start_pairing, is created
 * when claim_code or claim_pairing_code accepts the code, and gets its token from check_pairing.
 * Commands then go from queue_command through fetch_commands to complete_command, or are cancelled
 * on the way. The exported operations take db.mutex themselves, apart from remove_device_locked;
 * the helpers expect it to be held already, since the mutex is not recursive. Errors beginning
 * with "db: " are storage failures, others are refusals.
 */
#include "model.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "crypto.h"
#include "text_limits.h"
#include "timefmt.h"

namespace orvanta::devbackend {
namespace {

// Attempts at drawing a code that no live pairing uses; a million codes make a second attempt rare.
constexpr int kCodeAttempts = 20;
// A command expiry further away than this, either way, is a typo, not a plan.
constexpr int64_t kMaxExpirySecs = 30LL * 24 * 3600;
// How long the Mac has to act on a request to drop a delayed action.
constexpr int64_t kCancelRequestTtlMs = 5 * 60'000;

Json opt_json(const std::optional<std::string>& s) {
  return s ? Json(*s) : Json(nullptr);
}

Json opt_time(const std::optional<int64_t>& ms) {
  return ms ? Json(rfc3339(*ms)) : Json(nullptr);
}

// An empty optional becomes SQL NULL, which conditions such as "?2 IS NULL OR owner_id = ?2" read
// as no restriction.
Value opt_value(const std::optional<std::string>& s) {
  return s ? Value(*s) : Value(nullptr);
}

// Parses text stored by this program; a damaged value reads as null rather than failing a listing.
Json stored_json(const Value& v) {
  return Json::parse(text_or(v, "null"), nullptr, false);
}

// Three results: an error when the query fails, an empty optional when no device has this token,
// else the id. The token is hashed first because the table holds digests.
std::expected<std::optional<std::string>, std::string> device_id_locked(Db& db, const std::string& token) {
  auto rows = query(db, "SELECT id FROM devices WHERE token_hash = ?1", {sha256_hex(token)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return opt_text((*rows)[0][0]);
}

// Turns an unknown token into the error "invalid_token", which inside in_transaction also rolls
// the transaction back.
std::expected<std::string, std::string> require_device(Db& db, const std::string& token) {
  auto id = device_id_locked(db, token);
  if (!id) return std::unexpected(id.error());
  if (!*id) return std::unexpected("invalid_token");
  return **id;
}

// Expired and claimed pairings do not block a code, so one code can appear in several rows over
// time. That is why claim_locked looks at the newest row.
std::expected<bool, std::string> code_in_use(Db& db, int64_t now, const std::string& code) {
  auto rows = query(db, "SELECT 1 FROM pairings WHERE code = ?1 AND state = 'waiting' AND expires_at > ?2",
                    {code, now});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// The code is free only as long as the caller keeps its transaction open, so the pairing must be
// inserted in that same transaction.
std::expected<std::string, std::string> fresh_code(Db& db, int64_t now) {
  for (int i = 0; i < kCodeAttempts; ++i) {
    std::string code = random_code();
    auto used = code_in_use(db, now, code);
    if (!used) return std::unexpected(used.error());
    if (!*used) return code;
  }
  // The "db: " prefix marks running out of attempts as a failure of the backend, not a refusal of
  // the request.
  return std::unexpected("db: no free pairing code");
}

// Reads the state from column 3 and the expiry from column 5, so each SELECT that feeds it must
// keep those positions. Expiry is worked out here and not stored. With expires_at 1000, a waiting
// row is expired at now 1000 and still waiting at 999, matching the "expires_at > now" tests in
// the SQL. A claimed row stays claimed however old it is.
std::string pairing_state(const Row& r, int64_t now) {
  std::string state = text_or(r[3]);
  return state == "waiting" && int_or(r[5]) <= now ? "expired" : state;
}

// Issues the device's token: only its digest is kept, the token itself goes to the caller once.
std::expected<PairingResult, std::string> issue_token(Db& db, int64_t now, int64_t seq,
                                                      const std::string& device_id) {
  // 32 random bytes give a token of 64 hex digits.
  std::string token = random_hex(32);
  auto set = query(db, "UPDATE devices SET token_hash = ?1, token_issued_at = ?2 WHERE id = ?3",
                   {sha256_hex(token), now, device_id});
  if (!set) return std::unexpected(set.error());
  // Marking the pairing delivered makes this happen once: check_pairing looks for 'claimed' rows.
  // Both updates need the caller's transaction, or a failure between them would leave a token set
  // that nobody received.
  auto mark = query(db, "UPDATE pairings SET state = 'delivered' WHERE seq = ?1", {seq});
  if (!mark) return std::unexpected(mark.error());
  return PairingResult{.device_id = device_id, .device_token = token};
}

// Columns are read by position in the order of the SELECT in list_devices; change the two
// together.
Json device_json(const Row& r, int64_t now) {
  auto last_seen = opt_int(r[5]);
  // Online needs a heartbeat on record, no sign-off since then, and an age within the window, its
  // last millisecond included. mark_offline therefore takes effect at once, however recent the
  // last heartbeat is.
  bool online = last_seen && int_or(r[6]) == 0 && now - *last_seen <= kOnlineWindowMs;
  return Json{{"id", text_or(r[0])},
              {"name", text_or(r[1])},
              {"display_name", opt_json(opt_text(r[2]))},
              {"platform", text_or(r[3])},
              {"claimed_at", rfc3339(int_or(r[4]))},
              {"online", online},
              {"last_seen_at", opt_time(last_seen)},
              {"remote_enabled", int_or(r[7]) != 0},
              {"keep_awake_until", opt_json(opt_text(r[8]))},
              {"keep_awake_lid_closed", int_or(r[9]) != 0},
              {"app_version", opt_json(opt_text(r[10]))},
              {"token_issued", int_or(r[11]) != 0},
              {"owner_id", opt_json(opt_text(r[12]))}};
}

// Reads columns by position in the order of the SELECT in list_commands.
Json command_json(const Row& r) {
  return Json{{"id", text_or(r[0])},
              {"device_id", text_or(r[1])},
              {"action", text_or(r[2])},
              {"payload", stored_json(r[3])},
              {"nonce", text_or(r[4])},
              {"expires_at", rfc3339(int_or(r[5]))},
              {"status", text_or(r[6])},
              {"error", opt_json(opt_text(r[7]))},
              {"created_at", rfc3339(int_or(r[8]))},
              {"completed_at", opt_time(opt_int(r[9]))},
              {"hand_outs", int_or(r[10])}};
}

// Cancels a queued or held command; false when it is already final (or not there).
std::expected<bool, std::string> cancel_locked(Db& db, int64_t now, const std::string& id,
                                               const std::string& device_id) {
  // The status test is part of the UPDATE, so a final command is left as it is and the change
  // count tells which case it was. Matching device_id as well keeps one device from cancelling
  // another's command. The status change also fires the trigger that nudges the device.
  auto done = query(db,
                    "UPDATE commands SET status = 'cancelled', completed_at = ?1 WHERE id = ?2 AND "
                    "device_id = ?3 AND status IN ('queued', 'held')",
                    {now, id, device_id});
  if (!done) return std::unexpected(done.error());
  return changes(db) > 0;
}

// An empty optional covers both an id that does not exist and one that belongs to another device,
// so callers cannot tell them apart.
std::expected<std::optional<std::string>, std::string> command_status(Db& db, const std::string& id,
                                                                      const std::string& device_id) {
  auto rows = query(db, "SELECT status FROM commands WHERE id = ?1 AND device_id = ?2", {id, device_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<std::string>();
  return opt_text((*rows)[0][0]);
}

// The device's id when owner may reach it.
std::expected<bool, std::string> device_reachable(Db& db, const OwnerId& owner,
                                                  const std::string& device_id) {
  // Gives true or false, not the id. An empty owner reaches any existing device. A given owner
  // does not reach a device whose owner_id is NULL, because in SQL a comparison with NULL is not
  // true.
  auto rows = query(db, "SELECT 1 FROM devices WHERE id = ?1 AND (?2 IS NULL OR owner_id = ?2)",
                    {device_id, opt_value(owner)});
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

// A refusal, or the new device's id. The newest pairing of a code decides; the caller holds the transaction.
std::expected<std::string, std::string> claim_locked(Db& db, int64_t now, const std::string& code,
                                                     const OwnerId& owner) {
  // created_at is selected although it is not used here: it keeps state at column 3 and expires_at
  // at column 5, where pairing_state reads them.
  auto rows = TRY(query(db,
                        "SELECT seq, device_name, platform, state, created_at, expires_at FROM pairings "
                        "WHERE code = ?1 ORDER BY seq DESC LIMIT 1",
                        {trim_space(code)}));
  // The refusals come before the first write, so a caller may commit after one without leaving
  // half a claim behind.
  if (rows.empty()) return std::unexpected("unknown_code");
  const Row& r = rows[0];
  std::string state = pairing_state(r, now);
  if (state == "expired") return std::unexpected("code_expired");
  if (state != "waiting") return std::unexpected("already_claimed");
  std::string id = uuid_v4();
  // The device starts without a token. It gets one when the agent next calls check_pairing with
  // its claim token.
  TRY(query(db, "INSERT INTO devices(id, owner_id, name, platform, claimed_at) VALUES (?1, ?2, ?3, ?4, ?5)",
            {id, opt_value(owner), r[1], r[2], now}));
  // Leaving the 'waiting' state is what makes a second claim of this code fail as already claimed.
  // device_id is what check_pairing later reads to know which device to issue for.
  TRY(query(db, "UPDATE pairings SET state = 'claimed', device_id = ?1, claimed_by = ?2 WHERE seq = ?3",
            {id, opt_value(owner), r[0]}));
  return id;
}

bool action_name_ok(const std::string& action) {
  // The limit counts bytes, which here equal characters, since just ASCII letters, digits and the
  // underscore pass.
  return !action.empty() && action.size() <= limits::kAction && std::ranges::all_of(action, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// Counts characters, not bytes. A missing member or one that is not a string is not too long, so
// it passes this check.
bool string_longer(const Json& payload, const char* member, size_t chars) {
  return payload.contains(member) && payload[member].is_string() &&
         utf8_chars(payload[member].get_ref<const std::string&>()) > chars;
}

// queue_command's checks, in the database function's order.
std::optional<std::string> command_problem(const NewCommand& c) {
  // The first failing check decides the error, so the order is visible to callers. A missing
  // payload is accepted, and queue_command stores an empty object for it.
  if (!c.action || !action_name_ok(*c.action)) return "invalid_action";
  if (c.payload && !c.payload->is_object()) return "invalid_payload";
  if (c.payload && jsonb_text_bytes(*c.payload) > limits::kPayloadBytes) return "payload_too_long";
  if (c.payload && *c.action == "send_notification") {
    if (string_longer(*c.payload, "title", limits::kNotificationTitle)) return "title_too_long";
    if (string_longer(*c.payload, "body", limits::kNotificationBody)) return "body_too_long";
  }
  // The bound is 30 * 24 * 3600 = 2592000 seconds: 2592000 passes and 2592001 does not. Negative
  // values within it pass too and give a command that has already expired. The bound also keeps
  // the later conversion to milliseconds far from overflow.
  if (!c.expires_in_secs || std::llabs(*c.expires_in_secs) > kMaxExpirySecs) return "invalid_expiry";
  return std::nullopt;
}

// Shared by queue_command and withdraw_command. It does no checks of its own, so callers settle
// beforehand that the device exists and the action is acceptable.
std::expected<Json, std::string> insert_command(Db& db, int64_t now, const std::string& device_id,
                                                const std::string& action, const Json& payload,
                                                int64_t expires_at) {
  std::string id = uuid_v4();
  std::string nonce = random_hex(16);
  // The status is left to the column's default, 'queued', which is also what the trigger that
  // nudges the device tests for.
  TRY(query(db,
            "INSERT INTO commands(id, device_id, action, payload, nonce, expires_at, created_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            {id, device_id, action, payload.dump(), nonce, expires_at, now}));
  return Json{{"id", id}, {"nonce", nonce}, {"expires_at", rfc3339(expires_at)}};
}

// A lock or sleep with a positive whole delay_secs, which the Mac holds until it fires. A whole number
// written with a fraction (5.0) counts, as it does in the database.
bool delayed_on_the_mac(const std::string& action, const Json& payload) {
  if (action != "lock" && action != "sleep" && action != "lock_sleep") return false;
  if (!payload.is_object() || !payload.contains("delay_secs") || !payload["delay_secs"].is_number())
    return false;
  // 5 and 5.0 count as delayed; 0, -1 and 5.5 do not, and the string "5" was turned away above as
  // not a number.
  double delay = payload["delay_secs"].get<double>();
  return delay > 0 && delay == std::trunc(delay);
}

// For statements whose first column is an integer count; a result without rows counts as 0.
std::expected<int64_t, std::string> count_rows(Db& db, std::string_view sql,
                                               const std::vector<Value>& params) {
  auto rows = TRY(query(db, sql, params));
  return rows.empty() ? 0 : int_or(rows[0][0]);
}

Json default_manifest() {
  return Json{{"version", DEVBACKEND_AGENT_VERSION}, {"notes", "Served by the local devbackend."}};
}

}  // namespace

// Opens a pairing and returns its code. The limits, the search for a free code and the insert
// share one transaction, so a later failure leaves nothing behind. Errors are
// "too_many_open_codes", "pairing_busy" or a storage failure.
std::expected<std::string, std::string> start_pairing(Db& db, int64_t now, int64_t code_ttl_ms,
                                                      const std::string& device_name,
                                                      const std::string& platform,
                                                      const std::string& claim_token_hash) {
  std::lock_guard lock(db.mutex);
  return in_transaction<std::string>(db, [&]() -> std::expected<std::string, std::string> {
    // Counts pairings still waiting and not expired, so an agent that hits the limit can go on
    // once one is claimed or runs out.
    int64_t mine = TRY(count_rows(
        db,
        "SELECT count(*) FROM pairings WHERE claim_token_hash = ?1 AND state = 'waiting' AND expires_at > ?2",
        {claim_token_hash, now}));
    if (mine >= limits::kOpenCodesPerClaim) return std::unexpected("too_many_open_codes");
    // The second limit covers all claim tokens together. It also bounds how many codes are taken
    // when fresh_code draws one.
    int64_t open = TRY(
        count_rows(db, "SELECT count(*) FROM pairings WHERE state = 'waiting' AND expires_at > ?1", {now}));
    if (open >= limits::kOpenCodesOverall) return std::unexpected("pairing_busy");
    auto code = fresh_code(db, now);
    if (!code) return code;
    auto added = query(db,
                       "INSERT INTO pairings(code, claim_token_hash, device_name, platform, created_at, "
                       "expires_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                       {*code, claim_token_hash, device_name, platform, now, now + code_ttl_ms});
    if (!added) return std::unexpected(added.error());
    return code;
  });
}

// Polled by the agent until its code is claimed. The first call after that issues the device's
// token and returns it; later calls find no 'claimed' row and return an empty result, so the token
// cannot be fetched a second time. An empty result also stands for a code that is still waiting,
// expired, or paired with another claim token. Expiry is not tested: a code claimed in time can be
// collected later.
std::expected<std::optional<PairingResult>, std::string> check_pairing(Db& db, int64_t now,
                                                                       const std::string& code,
                                                                       const std::string& claim_token_hash) {
  using Result = std::optional<PairingResult>;
  std::lock_guard lock(db.mutex);
  return in_transaction<Result>(db, [&]() -> std::expected<Result, std::string> {
    auto rows = query(db,
                      "SELECT seq, device_id FROM pairings WHERE code = ?1 AND claim_token_hash = ?2 AND "
                      "state = 'claimed' ORDER BY seq DESC LIMIT 1",
                      {code, claim_token_hash});
    if (!rows) return std::unexpected(rows.error());
    if (rows->empty()) return Result();
    auto issued = issue_token(db, now, int_or((*rows)[0][0]), text_or((*rows)[0][1]));
    if (!issued) return std::unexpected(issued.error());
    return Result(*issued);
  });
}

// Claims without counting failures, and a refusal comes back as an error. claim_pairing_code is
// the variant with limits on attempts, and it reports refusals inside its JSON.
std::expected<std::string, std::string> claim_code(Db& db, int64_t now, const std::string& code,
                                                   const OwnerId& owner) {
  std::lock_guard lock(db.mutex);
  return in_transaction<std::string>(db, [&] { return claim_locked(db, now, code, owner); });
}

std::expected<Json, std::string> claim_pairing_code(Db& db, int64_t now, const std::string& owner,
                                                    const std::optional<std::string>& code) {
  // An overlong code is turned away before the lock is taken and is not recorded as a failed
  // attempt.
  if (code && utf8_chars(*code) > limits::kPairingCode) return std::unexpected("code_too_long");
  // A refusal is returned as a successful result, not as an error. in_transaction would roll back
  // on an error and lose the row in claim_failures that the limits depend on.
  auto refused = [](const std::string& error) { return Json{{"device_id", nullptr}, {"error", error}}; };
  // One connection under one lock: claims cannot race past the counts below.
  std::lock_guard lock(db.mutex);
  return in_transaction<Json>(db, [&]() -> std::expected<Json, std::string> {
    // A sliding window: failures at or before this moment no longer count, so the limit eases as
    // old ones drop out.
    const int64_t since = now - limits::kClaimWindowMs;
    int64_t mine = TRY(count_rows(db, "SELECT count(*) FROM claim_failures WHERE owner_id = ?1 AND at > ?2",
                                  {owner, since}));
    int64_t everyone = TRY(count_rows(db, "SELECT count(*) FROM claim_failures WHERE at > ?1", {since}));
    // Reaching either limit ends the call before the code is looked up, so a right code is refused
    // as well. This refusal adds no failure row, so repeated calls do not prolong the block.
    if (mine >= limits::kClaimFailuresPerOwner || everyone >= limits::kClaimFailuresOverall)
      return refused("too_many_attempts");
    // A missing code is tried as empty text. Generated codes have six digits, so that ends as
    // "unknown_code" and counts as a failed attempt.
    auto device = claim_locked(db, now, code.value_or(""), owner);
    if (device) return Json{{"device_id", *device}, {"error", nullptr}};
    // A storage failure is not the owner's mistake: it is passed on as an error and leaves no
    // failure row.
    if (device.error().starts_with("db: ")) return std::unexpected(device.error());
    TRY(query(db, "INSERT INTO claim_failures(owner_id, at) VALUES (?1, ?2)", {owner, now}));
    return refused(device.error());
  });
}

// The state shown is worked out for now, so a row stored as 'waiting' is listed as "expired" once
// its time has passed. state and expires_at sit at columns 3 and 5 for pairing_state.
std::expected<Json, std::string> list_pairings(Db& db, int64_t now) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db,
                    "SELECT code, device_name, platform, state, created_at, expires_at, device_id FROM "
                    "pairings ORDER BY seq");
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& r : *rows)
    out.push_back(Json{{"code", text_or(r[0])},
                       {"device_name", text_or(r[1])},
                       {"platform", text_or(r[2])},
                       {"state", pairing_state(r, now)},
                       {"created_at", rfc3339(int_or(r[4]))},
                       {"expires_at", rfc3339(int_or(r[5]))},
                       {"device_id", opt_json(opt_text(r[6]))}});
  return out;
}

// Returns false when no device has this token. The reported settings are overwritten as a whole,
// so a heartbeat without keep_awake_until clears the stored one.
std::expected<bool, std::string> record_heartbeat(Db& db, int64_t now, const std::string& token,
                                                  const Heartbeat& beat) {
  std::lock_guard lock(db.mutex);
  auto done =
      query(db,
            "UPDATE devices SET last_seen_at = ?1, offline = 0, remote_enabled = ?2, "
            "keep_awake_until = ?3, app_version = ?4, keep_awake_lid_closed = ?5 WHERE token_hash = ?6",
            {now, int64_t{beat.remote_enabled}, opt_value(beat.keep_awake_until), beat.app_version,
             int64_t{beat.keep_awake_lid_closed}, sha256_hex(token)});
  if (!done) return std::unexpected(done.error());
  // SQLite counts matched rows even when the new values equal the old, so a repeated heartbeat
  // still returns true.
  return changes(db) > 0;
}

// last_seen_at is kept, and the next heartbeat clears the flag again. An unknown token changes
// nothing and is not reported as an error.
std::expected<void, std::string> mark_offline(Db& db, const std::string& token) {
  std::lock_guard lock(db.mutex);
  auto done = query(db, "UPDATE devices SET offline = 1 WHERE token_hash = ?1", {sha256_hex(token)});
  if (!done) return std::unexpected(done.error());
  return {};
}

// An unknown token gives JSON null as a successful result, unlike the operations built on
// require_device, which fail with "invalid_token".
std::expected<Json, std::string> device_self(Db& db, const std::string& token) {
  std::lock_guard lock(db.mutex);
  auto rows =
      query(db, "SELECT id, name, display_name FROM devices WHERE token_hash = ?1", {sha256_hex(token)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Json(nullptr);
  const Row& r = (*rows)[0];
  return Json{{"id", text_or(r[0])}, {"name", text_or(r[1])}, {"display_name", opt_json(opt_text(r[2]))}};
}

std::expected<std::optional<std::string>, std::string> device_for_token(Db& db, const std::string& token) {
  std::lock_guard lock(db.mutex);
  return device_id_locked(db, token);
}

std::expected<Json, std::string> list_devices(Db& db, int64_t now) {
  std::lock_guard lock(db.mutex);
  // The digest itself is not selected, just whether there is one, as 0 or 1. Sorting by id after
  // claimed_at keeps the order stable for devices claimed in the same millisecond.
  auto rows = query(db,
                    "SELECT id, name, display_name, platform, claimed_at, last_seen_at, offline, "
                    "remote_enabled, keep_awake_until, keep_awake_lid_closed, app_version, "
                    "token_hash IS NOT NULL, owner_id FROM devices ORDER BY claimed_at, id");
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& r : *rows) out.push_back(device_json(r, now));
  return out;
}

// Without a display_name the stored one is cleared, while a name that is blank after trimming is
// refused. This way an empty input field does not silently remove the name.
std::expected<Json, std::string> rename_device(Db& db, const OwnerId& owner, const std::string& device_id,
                                               const std::optional<std::string>& display_name) {
  std::optional<std::string> name;
  if (display_name) {
    name = trim_space(*display_name);
    if (name->empty()) return std::unexpected("invalid_display_name");
    if (utf8_chars(*name) > limits::kDisplayName) return std::unexpected("display_name_too_long");
  }
  std::lock_guard lock(db.mutex);
  // One statement checks the owner and makes the change, so no transaction is needed. Setting the
  // same name again still counts as a changed row and succeeds, but the trigger compares old and
  // new values and sends no nudge.
  TRY(query(db, "UPDATE devices SET display_name = ?1 WHERE id = ?2 AND (?3 IS NULL OR owner_id = ?3)",
            {opt_value(name), device_id, opt_value(owner)}));
  // Covers both a device that does not exist and one that belongs to someone else.
  if (changes(db) == 0) return std::unexpected("unknown_device");
  return Json{{"id", device_id}, {"display_name", opt_json(name)}};
}

// Takes neither lock nor transaction: the caller must hold both, or a failure partway would leave
// the device without its commands and tickets.
std::expected<void, std::string> remove_device_locked(Db& db, const std::string& device_id) {
  // The device goes last. commands and tickets refer to it by foreign key without a cascade, so
  // deleting it first would fail while such rows exist. Pairings have no such key and would
  // otherwise stay behind. Deleting the device fires the trigger that nudges it, using the token
  // digest from the old row.
  for (const char* sql :
       {"DELETE FROM commands WHERE device_id = ?1", "DELETE FROM tickets WHERE device_id = ?1",
        "DELETE FROM pairings WHERE device_id = ?1", "DELETE FROM devices WHERE id = ?1"})
    TRY(query(db, sql, {device_id}));
  return {};
}

std::expected<bool, std::string> remove_device(Db& db, const OwnerId& owner, const std::string& device_id) {
  std::lock_guard lock(db.mutex);
  return in_transaction<bool>(db, [&]() -> std::expected<bool, std::string> {
    // Not reachable is a plain false, not an error; the transaction then commits without changes.
    if (!TRY(device_reachable(db, owner, device_id))) return false;
    TRY_VOID(remove_device_locked(db, device_id));
    return true;
  });
}

std::expected<std::optional<std::string>, std::string> user_by_email(Db& db, const std::string& email) {
  std::lock_guard lock(db.mutex);
  // The address is lowered before the lookup, so it matches rows whose email was stored in lower
  // case.
  auto rows = TRY(query(db, "SELECT id FROM users WHERE email = ?1", {ascii_lower(email)}));
  if (rows.empty()) return std::optional<std::string>();
  return opt_text(rows[0][0]);
}

std::expected<Json, std::string> queue_command(Db& db, int64_t now, const OwnerId& owner,
                                               const NewCommand& command) {
  // These checks need no database, so they run before the lock is taken. They also make sure that
  // action and expires_in_secs hold values before the dereferences below.
  if (auto problem = command_problem(command)) return std::unexpected(*problem);
  std::lock_guard lock(db.mutex);
  // The lock is held from this check to the insert, so the device cannot be removed in between by
  // another operation here.
  if (!TRY(device_reachable(db, owner, command.device_id))) return std::unexpected("unknown_device");
  // Seconds become milliseconds on top of now: with now 1000000 and 60 seconds the command expires
  // at 1060000.
  return insert_command(db, now, command.device_id, *command.action, command.payload.value_or(Json::object()),
                        now + *command.expires_in_secs * 1000);
}

// Hands the device its oldest queued commands, up to kFetchBatch of them. Their status stays
// 'queued', so the same commands come again on the next fetch until complete_command or a
// cancellation moves them on. The agent must therefore cope with seeing one twice.
std::expected<Json, std::string> fetch_commands(Db& db, const std::string& token) {
  std::lock_guard lock(db.mutex);
  return in_transaction<Json>(db, [&]() -> std::expected<Json, std::string> {
    auto device = require_device(db, token);
    if (!device) return std::unexpected(device.error());
    // Expiry is the agent's judgement: an expired row goes out like any other and comes back as "expired".
    auto rows = query(db,
                      "SELECT seq, id, action, payload, nonce, expires_at FROM commands WHERE device_id = ?1 "
                      "AND status = 'queued' ORDER BY seq LIMIT ?2",
                      {*device, kFetchBatch});
    if (!rows) return std::unexpected(rows.error());
    Json out = Json::array();
    for (const Row& r : *rows) {
      // Counted in the transaction that reads the commands, so one that reached the device cannot
      // still show 0 hand-outs. withdraw_command relies on this.
      auto counted = query(db, "UPDATE commands SET hand_outs = hand_outs + 1 WHERE seq = ?1", {r[0]});
      if (!counted) return std::unexpected(counted.error());
      out.push_back(Json{{"id", text_or(r[1])},
                         {"action", text_or(r[2])},
                         {"payload", stored_json(r[3])},
                         {"nonce", text_or(r[4])},
                         {"expires_at", rfc3339(int_or(r[5]))}});
    }
    return out;
  });
}

// Records the outcome a device reports for one of its own commands. Repeating a report for a final
// command succeeds and changes nothing, so the agent can send it again after a lost answer.
std::expected<void, std::string> complete_command(Db& db, int64_t now, const std::string& token,
                                                  const std::string& command_id, const std::string& status,
                                                  const std::optional<std::string>& error) {
  // The agent writes an outcome back once and never again, so a long one is cut rather than refused.
  std::optional<std::string> cut_error;
  if (error) cut_error = utf8_prefix(*error, limits::kCommandError);
  std::lock_guard lock(db.mutex);
  return in_transaction<void>(db, [&]() -> std::expected<void, std::string> {
    auto device = require_device(db, token);
    if (!device) return std::unexpected(device.error());
    auto current = command_status(db, command_id, *device);
    if (!current) return std::unexpected(current.error());
    // Also the answer for a command that belongs to another device.
    if (!*current) return std::unexpected("unknown_command");
    if (**current != kQueued && **current != kHeld) return {};  // final states never change
    // The agent refuses a command it already holds (a delayed action re-sent before it fires) as a replay:
    // that is an acknowledgement, not an outcome; the real outcome follows when the action fires.
    bool ack = status == kFailed && error == "nonce_replay";
    auto done =
        ack ? query(db, "UPDATE commands SET status = 'held' WHERE id = ?1", {command_id})
            : query(db, "UPDATE commands SET status = ?1, error = ?2, completed_at = ?3 WHERE id = ?4",
                    {status, opt_value(cut_error), now, command_id});
    if (!done) return std::unexpected(done.error());
    return {};
  });
}

// Cancels on behalf of the device itself. False means that the command is already final, does not
// exist or belongs to another device.
std::expected<bool, std::string> cancel_command(Db& db, int64_t now, const std::string& token,
                                                const std::string& command_id) {
  std::lock_guard lock(db.mutex);
  auto device = require_device(db, token);
  if (!device) return std::unexpected(device.error());
  return cancel_locked(db, now, command_id, *device);
}

// Finds the device from the command, since the caller gives none. An id that does not exist is an
// error here, while a command that is already final gives false.
std::expected<bool, std::string> cancel_command_by_id(Db& db, int64_t now, const std::string& command_id) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db, "SELECT device_id FROM commands WHERE id = ?1", {command_id});
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected("unknown_command");
  return cancel_locked(db, now, command_id, text_or((*rows)[0][0]));
}

// Takes back an owner's command. A command that the Mac may be holding cannot be cancelled by
// changing the row alone, so the device is sent a 'cancel_pending_lock' command and its id is
// returned as request_id. In the other cases the row is cancelled directly, or reported as already
// final, with a null request_id.
std::expected<Json, std::string> withdraw_command(Db& db, int64_t now, const std::string& owner,
                                                  const std::string& command_id) {
  auto outcome = [](const char* what, const Json& request = nullptr) {
    return Json{{"outcome", what}, {"request_id", request}};
  };
  std::lock_guard lock(db.mutex);
  return in_transaction<Json>(db, [&]() -> std::expected<Json, std::string> {
    // Joining on the owner makes another owner's command look the same as one that does not exist.
    auto rows =
        TRY(query(db,
                  "SELECT c.device_id, c.action, c.payload, c.status, c.hand_outs FROM commands c JOIN "
                  "devices d ON d.id = c.device_id WHERE c.id = ?1 AND d.owner_id = ?2",
                  {command_id, owner}));
    if (rows.empty()) return std::unexpected("unknown_command");
    const Row& r = rows[0];
    const std::string device = text_or(r[0]), action = text_or(r[1]), status = text_or(r[3]);
    if (status != kQueued && status != kHeld) return outcome("already_final");
    // These actions are not held on the Mac, so the row is cancelled at once even if it was
    // already handed out.
    if (!delayed_on_the_mac(action, stored_json(r[2]))) {
      return outcome(TRY(cancel_locked(db, now, command_id, device)) ? "cancelled" : "already_final");
    }
    // Never handed out: it cannot be on the Mac. hand_outs rises in the statement that hands a command out.
    if (status == kQueued && int_or(r[4]) == 0) {
      TRY(cancel_locked(db, now, command_id, device));
      return outcome("cancelled");
    }
    // Looks for a request still open for this command and returns its id, so asking repeatedly
    // does not pile up commands for the device.
    auto asked =
        TRY(query(db,
                  "SELECT id FROM commands WHERE device_id = ?1 AND action = 'cancel_pending_lock' AND "
                  "status IN ('queued', 'held') AND json_extract(payload, '$.command_id') = ?2 LIMIT 1",
                  {device, command_id}));
    if (!asked.empty()) return outcome("sent_to_device", text_or(asked[0][0]));
    // The request expires after 5 * 60000 = 300000 ms. The original command keeps its status here;
    // it becomes final when the device reports its outcome through complete_command.
    Json request = TRY(insert_command(db, now, device, "cancel_pending_lock",
                                      Json{{"command_id", command_id}}, now + kCancelRequestTtlMs));
    return outcome("sent_to_device", request["id"]);
  });
}

// Without a device_id the condition holds for each row, so the commands of all devices are listed,
// oldest first.
std::expected<Json, std::string> list_commands(Db& db, const std::optional<std::string>& device_id) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db,
                    "SELECT id, device_id, action, payload, nonce, expires_at, status, error, created_at, "
                    "completed_at, hand_outs FROM commands WHERE ?1 IS NULL OR device_id = ?1 ORDER BY seq",
                    {opt_value(device_id)});
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& r : *rows) out.push_back(command_json(r));
  return out;
}

std::expected<std::string, std::string> add_ticket(Db& db, int64_t now, const std::string& token,
                                                   const Ticket& t) {
  // Pairs each text with its limit in characters and the error it gives. The first one over its
  // limit, in this order, is reported. The pointers refer into t, so nothing is copied.
  const std::pair<const std::string*, std::pair<size_t, const char*>> checks[] = {
      {&t.app_version, {limits::kAppVersion, "app_version_too_long"}},
      {&t.category, {limits::kTicketCategory, "category_too_long"}},
      {&t.subject, {limits::kTicketSubject, "subject_too_long"}},
      {&t.message, {limits::kTicketMessage, "message_too_long"}},
      {&t.platform, {limits::kPlatform, "platform_too_long"}},
  };
  for (const auto& [text, limit] : checks)
    if (utf8_chars(*text) > limit.first) return std::unexpected(limit.second);
  // Missing diagnostics are not measured; they are stored as the JSON text null, which satisfies
  // the NOT NULL column.
  if (!t.diagnostics.is_null() && jsonb_text_bytes(t.diagnostics) > limits::kTicketDiagnosticsBytes)
    return std::unexpected("diagnostics_too_long");
  std::lock_guard lock(db.mutex);
  auto device = require_device(db, token);
  if (!device) return std::unexpected(device.error());
  // Counts over a sliding window up to now, not a calendar day. The lock is held through the
  // insert, so two tickets sent at once cannot both take the last place.
  int64_t today = TRY(count_rows(db, "SELECT count(*) FROM tickets WHERE device_id = ?1 AND created_at > ?2",
                                 {*device, now - limits::kTicketWindowMs}));
  if (today >= limits::kTicketsPerDevicePerWindow) return std::unexpected("too_many_tickets");
  std::string id = uuid_v4();
  auto added = query(
      db,
      "INSERT INTO tickets(id, device_id, app_version, category, subject, message, platform, "
      "diagnostics, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
      {id, *device, t.app_version, t.category, t.subject, t.message, t.platform, t.diagnostics.dump(), now});
  if (!added) return std::unexpected(added.error());
  return id;
}

std::expected<Json, std::string> list_tickets(Db& db) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db,
                    "SELECT id, device_id, app_version, category, subject, message, platform, diagnostics, "
                    "created_at FROM tickets ORDER BY seq");
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& r : *rows)
    out.push_back(Json{{"id", text_or(r[0])},
                       {"device_id", text_or(r[1])},
                       {"app_version", text_or(r[2])},
                       {"category", text_or(r[3])},
                       {"subject", text_or(r[4])},
                       {"message", text_or(r[5])},
                       {"platform", text_or(r[6])},
                       {"diagnostics", stored_json(r[7])},
                       {"created_at", rfc3339(int_or(r[8]))}});
  return out;
}

// Stores the properties as JSON text, which list_captures parses again. received_at is the
// backend's time, not one sent by the client.
std::expected<void, std::string> add_capture(Db& db, int64_t now, const std::string& event,
                                             const std::string& distinct_id, const Json& properties) {
  std::lock_guard lock(db.mutex);
  auto added =
      query(db, "INSERT INTO captures(event, distinct_id, properties, received_at) VALUES (?1, ?2, ?3, ?4)",
            {event, distinct_id, properties.dump(), now});
  if (!added) return std::unexpected(added.error());
  return {};
}

std::expected<Json, std::string> list_captures(Db& db) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db, "SELECT event, distinct_id, properties, received_at FROM captures ORDER BY seq");
  if (!rows) return std::unexpected(rows.error());
  Json out = Json::array();
  for (const Row& r : *rows)
    out.push_back(Json{{"event", text_or(r[0])},
                       {"distinct_id", text_or(r[1])},
                       {"properties", stored_json(r[2])},
                       {"received_at", rfc3339(int_or(r[3]))}});
  return out;
}

std::expected<Json, std::string> manifest(Db& db) {
  std::lock_guard lock(db.mutex);
  auto rows = query(db, "SELECT value FROM settings WHERE key = 'manifest'");
  if (!rows) return std::unexpected(rows.error());
  // No row means that no manifest has been set, so the built-in one is served. It is not written
  // to the table, and so follows the version this program was built with.
  if (rows->empty()) return default_manifest();
  return stored_json((*rows)[0][0]);
}

std::expected<void, std::string> set_manifest(Db& db, const Json& value) {
  std::lock_guard lock(db.mutex);
  // The key is the table's primary key, so setting the manifest again replaces the one row instead
  // of adding another.
  auto done = query(db,
                    "INSERT INTO settings(key, value) VALUES ('manifest', ?1) ON CONFLICT(key) DO "
                    "UPDATE SET value = excluded.value",
                    {value.dump()});
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace orvanta::devbackend
