/*
 * Answers the contract's calls from a PostgreSQL database over a single connection. Each call
 * turns a user name into a Caller and goes through testing::rpc or testing::rest, which run it in
 * a transaction under that caller's role. Time is a setting of the same session, so advance moves
 * it without waiting. A user must be signed up before being named in a call.
 */
#include <map>
#include <stdexcept>

#include "sides.h"
#include "timefmt.h"

namespace orvanta::backend::testing {
namespace {

class Postgres : public ContractBackend {
 public:
  // Members are initialised in declaration order, now_ and then conn_, and set_clock needs both.
  explicit Postgres(int64_t start_ms) : now_(start_ms), conn_(connect()) { set_clock(); }

  void sign_up(const std::string& who) override {
    auto id = conn_.value("insert into auth.users (id, email) values (gen_random_uuid(), $1) returning id",
                          {who + "@example.test"});
    if (!id) throw std::runtime_error(id.error());
    owners_[who] = *id;
  }

  Reply rpc(const std::string& who, const std::string& function, const Json& args) override {
    return testing::rpc(conn_, caller(who), function, args);
  }

  Reply rest(const std::string& who, const std::string& method, const std::string& target,
             bool representation) override {
    return testing::rest(conn_, caller(who), method, target, representation);
  }

  // The edge function's two calls, as it makes them with the service key.
  std::expected<std::string, std::string> ticket(const std::string& token, const Json& t) override {
    // A boolean result arrives as the bare JSON text true, so a false answer and an error reply
    // both end in this one message.
    Reply known = testing::rpc(conn_, Caller::service(), "support_token_valid", {{"p_device_token", token}});
    if (known.body != "true") return std::unexpected("Unknown or missing device token.");
    Reply r = testing::rpc(conn_, Caller::service(), "submit_support_ticket",
                           {{"p_device_token", token},
                            {"p_app_version", t.at("app_version")},
                            {"p_category", t.at("category")},
                            {"p_subject", t.at("subject")},
                            {"p_message", t.at("message")},
                            {"p_platform", t.at("platform")},
                            {"p_diagnostics", t.at("diagnostics")}});
    if (r.status != 200) return std::unexpected(r.json().value("message", r.body));
    // The body is a JSON string with its quotes; get strips them.
    return r.json().get<std::string>();
  }

  void advance(int64_t ms) override {
    now_ += ms;
    set_clock();
  }

 private:
  static Conn connect() {
    auto conn = shared_server().connect(fresh_database());
    if (!conn) throw std::runtime_error(conn.error());
    return std::move(*conn);
  }

  Caller caller(const std::string& who) const {
    // The empty name stands for the caller without an account. A name that never signed up makes
    // at() throw std::out_of_range.
    return who.empty() ? Caller::anon() : Caller::owner(owners_.at(who));
  }

  // The session's clock; every function reads it through orvanta.now().
  void set_clock() {
    // The false keeps the setting for the whole session. With true it would end with this
    // statement's own transaction, before the next call could read it.
    auto set =
        conn_.query("select pg_catalog.set_config('orvanta.now', $1, false)", {devbackend::rfc3339(now_)});
    if (!set) throw std::runtime_error(set.error());
  }

  int64_t now_;
  Conn conn_;
  std::map<std::string, std::string> owners_;
};

}  // namespace

std::unique_ptr<ContractBackend> make_postgres(int64_t start_ms) {
  return std::make_unique<Postgres>(start_ms);
}

}  // namespace orvanta::backend::testing
