#pragma once
// A fresh database per test with the migrations applied, and the calls the tests make through it: the agent's
// as anon, an owner's as a signed-in user, the edge function's as service_role, each as PostgREST would.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "crypto.h"
#include "postgrest.h"
#include "timefmt.h"

namespace orvanta::backend::testing {

// 2026-12-15T09:00:00Z, the contract's start.
inline constexpr int64_t kStartMs = 1'797'325'200'000;

struct Paired {
  std::string device_id;
  std::string token;
};

class PgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_name = fresh_database();
    auto c = shared_server().connect(db_name);
    ASSERT_TRUE(c.has_value()) << c.error();
    conn.emplace(std::move(*c));
  }

  Conn& db() { return *conn; }

  // Pins the backend's clock (orvanta.now) for this connection.
  void set_clock(int64_t ms) {
    auto set =
        db().query("select pg_catalog.set_config('orvanta.now', $1, false)", {devbackend::rfc3339(ms)});
    ASSERT_TRUE(set.has_value()) << set.error();
  }

  std::string new_owner() {
    auto id = db().value("insert into auth.users (id) values (gen_random_uuid()) returning id");
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  Reply anon(const std::string& function, const Json& args) {
    return rpc(db(), Caller::anon(), function, args);
  }
  Reply owner(const std::string& user, const std::string& function, const Json& args) {
    return rpc(db(), Caller::owner(user), function, args);
  }
  Reply service(const std::string& function, const Json& args) {
    return rpc(db(), Caller::service(), function, args);
  }

  // Start, claim by `user`, first check: the device and its token.
  Paired pair(const std::string& user, const std::string& name = "Test Mac") {
    const std::string hash = devbackend::sha256_hex(name + "-claim");
    Reply code = anon("start_pairing",
                      {{"p_claim_token_hash", hash}, {"p_device_name", name}, {"p_platform", "macos"}});
    EXPECT_EQ(code.status, 200) << code.body;
    Reply claimed = owner(user, "claim_pairing_code", {{"p_code", code.json()}});
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    Reply rows = anon("check_pairing", {{"p_claim_token_hash", hash}, {"p_code", code.json()}});
    EXPECT_EQ(rows.status, 200) << rows.body;
    Json row = rows.json().is_array() && !rows.json().empty() ? rows.json()[0] : Json::object();
    return {row.value("device_id", ""), row.value("device_token", "")};
  }

  Json queue(const std::string& user, const std::string& device, const std::string& action,
             const Json& payload = Json::object()) {
    Reply r =
        owner(user, "queue_command", {{"p_device_id", device}, {"p_action", action}, {"p_payload", payload}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  Json fetch(const std::string& token) {
    Reply r = anon("fetch_commands", {{"p_device_token", token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  Reply complete(const std::string& token, const std::string& id, const std::string& status,
                 const Json& error = nullptr) {
    return anon("complete_command",
                {{"p_device_token", token}, {"p_command_id", id}, {"p_status", status}, {"p_error", error}});
  }

  // As the server sees it, past every policy.
  Json rows(const std::string& sql, const std::vector<Cell>& params = {}) {
    auto r =
        db().query(fmt::format("select coalesce(json_agg(t), '[]'::json)::text from ({}) t", sql), params);
    EXPECT_TRUE(r.has_value()) << r.error();
    return r ? Json::parse(*r->front().front()) : Json::array();
  }

  std::string db_name;
  std::optional<Conn> conn;
};

}  // namespace orvanta::backend::testing
