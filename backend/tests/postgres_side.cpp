/*
 * Drives the contract's calls against a real database over one connection. The agent's calls go
 * through rpc as anon; claiming, queueing, renaming, cancelling and reading back go through the
 * same connection as one signed-in owner, created in the constructor. The time is a session
 * setting on that connection, so now_ and the setting have to move together, which advance() does.
 * Setup problems and a failed clock change throw, while a refused owner call comes back as the
 * error half of the std::expected.
 */
#include <stdexcept>

#include "sides.h"
#include "timefmt.h"

namespace orvanta::backend::testing {
namespace {

class Postgres : public ContractBackend {
 public:
  explicit Postgres(int64_t start_ms) : now_(start_ms), conn_(connect()) {
    auto owner = conn_.value("insert into auth.users (id) values (gen_random_uuid()) returning id");
    if (!owner) throw std::runtime_error(owner.error());
    owner_ = Caller::owner(*owner);
    set_clock();
  }

  Reply rpc(const std::string& function, const Json& args) override {
    // The namespace qualifier is needed: inside the class the plain name rpc finds this member,
    // not the free function.
    return testing::rpc(conn_, Caller::anon(), function, args);
  }

  std::expected<std::string, std::string> claim(const std::string& code) override {
    Reply r = testing::rpc(conn_, owner_, "claim_pairing_code", {{"p_code", code}});
    if (r.status != 200) return std::unexpected(r.body);
    Json answer = r.json();
    // A refused claim still answers 200, with the reason in "error" and no string in "device_id",
    // so the status alone does not tell success from refusal.
    if (!answer.at("device_id").is_string()) return std::unexpected(answer.at("error").get<std::string>());
    return answer["device_id"].get<std::string>();
  }

  std::expected<Json, std::string> queue(const Json& c) override {
    Reply r = testing::rpc(conn_, owner_, "queue_command",
                           {{"p_device_id", c.at("device")},
                            {"p_action", c.at("action")},
                            {"p_payload", c.at("payload")},
                            {"p_expires_in_secs", c.at("expires_in_secs")}});
    if (r.status != 200) return std::unexpected(r.body);
    return r.json();
  }

  std::expected<void, std::string> rename(const std::string& device, const Json& display_name) override {
    Reply r = testing::rpc(conn_, owner_, "rename_device",
                           {{"p_device_id", device}, {"p_display_name", display_name}});
    if (r.status != 200) return std::unexpected(r.body);
    return {};
  }

  std::expected<bool, std::string> cancel(const std::string& command) override {
    Reply r = testing::rpc(conn_, owner_, "withdraw_command", {{"p_command_id", command}});
    if (r.status != 200) return std::unexpected(r.body);
    std::string outcome = r.json().at("outcome").get<std::string>();
    if (outcome == "sent_to_device") return std::unexpected("sent to the device");
    // There are three results: true for "cancelled", an error for a command already sent to the
    // device, and false for another outcome.
    return outcome == "cancelled";
  }

  std::expected<Json, std::string> command(const std::string& id) override {
    return one(
        select_as(conn_, owner_,
                  "select c.status, c.error, c.hand_outs from public.commands c where c.id = $1::uuid", {id}),
        "command " + id);
  }

  std::expected<Json, std::string> device(const std::string& id) override {
    return one(select_as(conn_, owner_, "select * from public.owner_devices d where d.id = $1::uuid", {id}),
               "device " + id);
  }

  void advance(int64_t ms) override {
    now_ += ms;
    set_clock();
  }

 private:
  // Static because it runs in the constructor's initialiser list, before the members it would
  // otherwise reach are ready.
  static Conn connect() {
    auto conn = shared_server().connect(fresh_database());
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
  }

  static std::expected<Json, std::string> one(const std::expected<Json, std::string>& rows,
                                              const std::string& what) {
    if (!rows) return std::unexpected(rows.error());
    // Row-level security hides rows instead of raising an error, so a missing id and one the owner
    // may not see both end here.
    if (rows->size() != 1) return std::unexpected("no " + what);
    return rows->front();
  }

  // The session's clock; every function reads it through orvanta.now().
  void set_clock() {
    // The last argument, false, makes the setting last for the session. With true it would end
    // with this statement's own transaction, and the later calls would not see the time.
    auto set =
        conn_.query("select pg_catalog.set_config('orvanta.now', $1, false)", {devbackend::rfc3339(now_)});
    if (!set) throw std::runtime_error(set.error());
  }

  int64_t now_;
  Conn conn_;
  Caller owner_;
};

}  // namespace

std::unique_ptr<ContractBackend> make_postgres(int64_t start_ms) {
  return std::make_unique<Postgres>(start_ms);
}

}  // namespace orvanta::backend::testing
