#pragma once
// The shared contract (backend/contract/cases.json) and what runs it: one interpreter of its steps, and the
// two backends it runs against behind one interface.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "postgrest.h"

namespace orvanta::backend::testing {

// One backend as the scenarios see it: its database API called by the agent (who "", the key alone) or by an
// owner signed up under a name, its edge function, and its clock.
class ContractBackend {
 public:
  virtual ~ContractBackend() = default;
  virtual void sign_up(const std::string& who) = 0;
  virtual Reply rpc(const std::string& who, const std::string& function, const Json& args) = 0;
  // method "GET" or "DELETE"; target "relation?query"
  virtual Reply rest(const std::string& who, const std::string& method, const std::string& target,
                     bool representation) = 0;
  // The support ticket a device sends: its id, or the refusal's message.
  virtual std::expected<std::string, std::string> ticket(const std::string& token, const Json& ticket) = 0;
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
