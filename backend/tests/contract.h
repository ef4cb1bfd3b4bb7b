#pragma once
// The shared contract (backend/contract/cases.json) and what runs it: one interpreter of its steps, and the
// two backends it runs against behind one interface.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "postgrest.h"

namespace orvanta::backend::testing {

// One backend as the scenarios see it: the agent's database functions, and the owner's side reduced to the
// operations both backends have. Owner refusals come back as the refusal's name.
class ContractBackend {
 public:
  virtual ~ContractBackend() = default;
  virtual Reply rpc(const std::string& function, const Json& args) = 0;
  virtual std::expected<std::string, std::string> claim(const std::string& code) = 0;  // the device id
  // {"device", "action", "payload", "expires_in_secs"} -> {"id", "nonce", "expires_at"}
  virtual std::expected<Json, std::string> queue(const Json& command) = 0;
  virtual std::expected<void, std::string> rename(const std::string& device, const Json& display_name) = 0;
  virtual std::expected<bool, std::string> cancel(const std::string& command) = 0;  // true when cancelled
  // {"status", "error", "hand_outs"}
  virtual std::expected<Json, std::string> command(const std::string& id) = 0;
  // {"online", "last_seen_at", "remote_enabled", "keep_awake_until", "keep_awake_lid_closed", "app_version",
  //  "display_name", "token_issued"}
  virtual std::expected<Json, std::string> device(const std::string& id) = 0;
  virtual void advance(int64_t ms) = 0;
};

struct Contract {
  std::string start;  // RFC 3339: where every scenario's clock starts
  int64_t start_ms = 0;
  std::vector<Json> scenarios;
};

const Contract& contract();
std::vector<std::string> scenario_names();
const Json& scenario(const std::string& name);

// Runs one scenario's steps in order, reporting each mismatch as a test failure; stops at the first step that
// leaves later steps without their footing (a value that was to be bound).
void run_scenario(ContractBackend& backend, const Json& scenario);

}  // namespace orvanta::backend::testing
