/*
 * Pairs the device with the backend and starts the background workers once a pairing record
 * exists. With a stored record, run_or_start goes straight to the workers; otherwise it starts a
 * thread that requests a code, shows it through the status callback and polls until the code is
 * claimed or expires. A claimed code yields the device id and token, which are saved before any
 * worker starts. Without a backend configuration neither path starts a worker.
 */
#include "link/pairing.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/ids.h"
#include "base/log.h"
#include "base/threads.h"
#include "base/timefmt.h"
#include "base/wake.h"
#include "cloud/analytics.h"
#include "cloud/digest.h"
#include "commands/command_loop.h"
#include "sys/process.h"

namespace orvanta::pairing {
namespace {

std::string without_hyphens(std::string s) {
  std::erase(s, '-');
  return s;
}

// Pairing answers carry the device token: an error shows their shape, never their text.
std::string shape_error(const char* label, const std::string& what, const std::string& body) {
  return std::string(label) + ": " + what + " (body: " + backend::body_shape(body) + ")";
}

}  // namespace

std::string sha256_hex(std::string_view data) {
  return digest::sha256_hex(data);
}

// A version 4 UUID has 32 hex digits once its 4 hyphens are removed, so the token is 64 characters
// long. The pairing calls are given its hash, not the token.
ClaimToken make_claim_token() {
  ClaimToken t;
  t.token = without_hyphens(ids::new_uuid_v4()) + without_hyphens(ids::new_uuid_v4());
  t.hash = sha256_hex(t.token);
  return t;
}

// Returns the pairing code, which the backend sends as a bare JSON string. Transport, parse and
// type errors all come back as text for the caller to log.
std::expected<std::string, std::string> start_pairing(const backend::SupabaseConfig& config,
                                                      const std::string& device_name,
                                                      const std::string& platform,
                                                      const std::string& claim_token_hash) {
  nlohmann::json body = {
      {"p_device_name", device_name}, {"p_platform", platform}, {"p_claim_token_hash", claim_token_hash}};
  auto text = backend::rpc(config, "start_pairing", body, backend::kRpcTimeout);
  if (!text) return std::unexpected(text.error());
  auto value = backend::parse_json("parse code", *text, backend::BodyInErrors::Shape);
  if (!value) return std::unexpected(value.error());
  // Valid JSON may still be an object or null, on which get<std::string> would throw.
  if (!value->is_string())
    return std::unexpected(shape_error(
        "parse code", "invalid type: " + std::string(value->type_name()) + ", expected a string", *text));
  return value->get<std::string>();
}

// An empty vector is a success and means that nobody has claimed the code yet. A single malformed
// row rejects the whole answer, so callers never see a partly filled result.
std::expected<std::vector<PairingResult>, std::string> check_pairing(const backend::SupabaseConfig& config,
                                                                     const std::string& code,
                                                                     const std::string& claim_token_hash) {
  constexpr const char* kLabel = "parse rows";
  auto text =
      backend::rpc(config, "check_pairing", {{"p_code", code}, {"p_claim_token_hash", claim_token_hash}},
                   backend::kRpcTimeout);
  if (!text) return std::unexpected(text.error());
  auto value = backend::parse_json(kLabel, *text, backend::BodyInErrors::Shape);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array())
    return std::unexpected(shape_error(
        kLabel, "invalid type: " + std::string(value->type_name()) + ", expected an array", *text));
  std::vector<PairingResult> rows;
  for (const auto& row : *value) {
    if (!row.is_object())
      return std::unexpected(shape_error(
          kLabel, "invalid type: " + std::string(row.type_name()) + ", expected an object", *text));
    PairingResult r;
    // Each pair joins a member name with the field of r it fills, so both get the same checks for
    // presence and type.
    for (auto [member, target] :
         {std::pair{"device_id", &r.device_id}, std::pair{"device_token", &r.device_token}}) {
      auto it = row.find(member);
      if (it == row.end())
        return std::unexpected(shape_error(kLabel, std::string("missing field `") + member + "`", *text));
      if (!it->is_string())
        return std::unexpected(shape_error(
            kLabel,
            std::string("invalid type for `") + member + "`: " + it->type_name() + ", expected a string",
            *text));
      *target = it->get<std::string>();
      // Comparing the pointers singles out the token. It is registered as soon as it is read,
      // before a later row can end the function with an error.
      if (target == &r.device_token) register_secret(r.device_token);
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

// Each wake channel is split: the sender goes into the app state, where other code can nudge the
// loop, and the receiver goes to the worker that waits on it.
void start_background_workers(const AppHandle& app, const backend::SupabaseConfig& config,
                              const PairingRecord& record, const Timing& timing) {
  auto [heartbeat_tx, heartbeat_rx] = wake::channel();
  auto [commands_tx, commands_rx] = wake::channel();
  AppState& st = app->state();
  // The server context and both senders are in place before the first worker is spawned, so a
  // worker finds them set from its start.
  st.server.set(ServerCtx{config.base_url, config.anon_key, record.device_token});
  st.heartbeat_wake.set(std::move(heartbeat_tx));
  st.commands_wake.set(std::move(commands_tx));
  heartbeat::spawn(app, config, record, std::move(heartbeat_rx), timing.heartbeat);
  cloud_loop::start(app, config, record,
                    cloud_loop::Timing{timing.name_sync, timing.joined_name_sync, timing.nudge_gap,
                                       timing.realtime, timing.realtime_base});
  // Captures are copies because the command loop runs on after this function and its caller's
  // locals are gone. The lambda is mutable so that the receiver can be moved out of it.
  spawn_or_abort([app, config, record, rx = std::move(commands_rx), poll = timing.commands,
                  pace = timing.pace]() mutable {
    commands::run_command_loop(app, config, record, std::move(rx), poll, pace);
  });
}

// Blocks for as long as pairing takes, so it needs a thread of its own. It ends when the code
// cannot be obtained, when it expires, when saving fails, or after the workers have been started.
void pairing_loop(const AppHandle& app, backend::SupabaseConfig config, std::string device_name,
                  StatusCallback status, const Timing& timing) {
  // One claim serves the whole loop: the hash sent with each poll has to be the one the code was
  // requested with.
  ClaimToken claim = make_claim_token();
  auto code = start_pairing(config, device_name, app->services().platform_name(), claim.hash);
  if (!code) {
    logf("pairing: start failed: {}", code.error());
    status(app, "Pairing start failed (see logs)");
    return;
  }
  logf("pairing: code = {}", *code);
  status(app, "Pairing code: " + *code);
  // Monotonic time, so changing the system clock neither shortens nor extends the life of the
  // code.
  const MonoTime started = app->clock().mono();
  MonoTime last_waiting_message = started;
  while (true) {
    // Checked before the sleep, so the last poll can fall slightly after expiry. With an expiry of
    // 600 s and a poll interval of 2 s, a check at 599 s passes and its poll runs at about 601 s.
    if (app->clock().mono() - started > timing.expiry) {
      status(app, "Pairing code expired — restart to retry");
      log_line("pairing: code expired without claim");
      return;
    }
    // Sleeping first also spaces out retries, since both continue statements below come back
    // through here.
    std::this_thread::sleep_for(timing.poll);
    auto rows = check_pairing(config, *code, claim.hash);
    // A failed poll is not final: a brief network outage costs one round, and expiry still bounds
    // the loop.
    if (!rows) {
      logf("pairing: poll error: {}", rows.error());
      continue;
    }
    if (rows->empty()) {
      // Polls are frequent, so the log line is repeated only after timing.waiting_message has
      // passed since the last one.
      if (MonoTime now = app->clock().mono(); now - last_waiting_message > timing.waiting_message) {
        logf("pairing: still waiting on code {}", *code);
        last_waiting_message = now;
      }
      continue;
    }
    // Only the first row is used. The reference points into rows, so the values are copied into
    // the record while rows is alive.
    const PairingResult& row = rows->front();
    // The name is the one this device sent in, not one from the answer, and there is no display
    // name at this point.
    PairingRecord record{row.device_id, row.device_token, device_name, std::nullopt,
                         timefmt::rfc3339_millis(app->clock().wall())};
    // Without a stored record the next launch would have to pair again, so a failed save ends here
    // and no worker is started.
    if (auto saved = save_record(app, record); !saved) {
      logf("pairing: save failed: {}", saved.error());
      status(app, "Paired but save failed (see logs)");
      return;
    }
    analytics::capture(app, "device_pairing_completed", {{"method", "web_code"}});
    // The agent itself works from record and config in memory, so a failure here is logged and
    // pairing goes on.
    if (auto cli = save_cli_config(app, config, record); !cli)
      logf("pairing: CLI config write failed: {} (non-fatal)", cli.error());
    logf("pairing: stored token for device {} as \"{}\"", record.device_id, record.device_name);
    status(app, "Paired as " + record.device_name);
    start_background_workers(app, config, record, timing);
    return;
  }
}

// Returns without waiting for pairing. The status callback is called on the caller's thread for a
// stored record or a missing configuration, and on the pairing thread otherwise.
void run_or_start(const AppHandle& app, StatusCallback status, const Timing& timing) {
  if (auto record = load_record(app)) {
    status(app, "Paired as " + record->device_name);
    logf("pairing: loaded existing record for device {}", record->device_id);
    auto config = backend::load_config();
    // The device still shows as paired, since its record is valid, but no worker runs because
    // there is no server to talk to.
    if (!config) {
      log_line(
          "heartbeat/commands: ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY not configured — "
          "last_seen_at "
          "will not be updated and no commands will be polled");
      return;
    }
    // Written again on each start with a stored record, so the CLI's copy follows a changed
    // backend configuration.
    if (auto cli = save_cli_config(app, *config, *record); !cli)
      logf("pairing: CLI config write failed: {} (non-fatal)", cli.error());
    start_background_workers(app, *config, *record, timing);
    return;
  }
  // Loaded before the thread is spawned, so a missing configuration is reported at once.
  auto config = backend::load_config();
  if (!config) {
    log_line(
        "pairing: ORVANTA_SUPABASE_URL / ORVANTA_SUPABASE_ANON_KEY not configured — see "
        "apps/desktop/README.md");
    status(app, "Not configured — see README");
    return;
  }
  // The computer's name can take a system call that waits; the pairing thread asks for it.
  spawn_or_abort([app, config = *config, status = std::move(status), timing]() mutable {
    std::string name = app->services().device_name();
    pairing_loop(app, std::move(config), std::move(name), std::move(status), timing);
  });
}

}  // namespace orvanta::pairing
