#include <gtest/gtest.h>

#include <thread>

#include "cloud/backend.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using std::chrono::milliseconds;
using testing::FakeAnswer;
using testing::FakeBackend;
using testing::rpc_path;

struct EnvGuard {
  std::vector<std::string> names;
  explicit EnvGuard(std::vector<std::string> n) : names(std::move(n)) {
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
  ~EnvGuard() {
    for (const auto& name : names) ::unsetenv(name.c_str());
  }
};

TEST(BackendConfig, EnvironmentOrderAndTrimming) {
  EnvGuard guard(
      {"ORVANTA_SUPABASE_URL", "VITE_SUPABASE_URL", "ORVANTA_SUPABASE_ANON_KEY", "VITE_SUPABASE_ANON_KEY"});
  EXPECT_FALSE(backend::load_config().has_value());  // this build has no defaults
  ::setenv("ORVANTA_SUPABASE_URL", "   ", 1);
  ::setenv("VITE_SUPABASE_URL", "  https://b.example  ", 1);
  ::setenv("ORVANTA_SUPABASE_ANON_KEY", "k1", 1);
  ::setenv("VITE_SUPABASE_ANON_KEY", "k2", 1);
  auto config = backend::load_config();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->base_url, "https://b.example");
  EXPECT_EQ(config->anon_key, "k1");
  ::setenv("ORVANTA_SUPABASE_URL", "\xff\xfe", 1);  // not UTF-8
  EXPECT_EQ(backend::env_non_empty("ORVANTA_SUPABASE_URL", "VITE_SUPABASE_URL"), "https://b.example");
}

TEST(BackendUrl, TrailingSlashesRemoved) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://x.example", "https://x.example/rest/v1/rpc/f"},
      {"https://x.example/", "https://x.example/rest/v1/rpc/f"},
      {"https://x.example//", "https://x.example/rest/v1/rpc/f"},
  };
  for (auto [base, url] : cases) EXPECT_EQ(backend::request_url(base, "/rest/v1/rpc/f"), url);
}

TEST(BackendCall, RequestShape) {
  FakeBackend fake;
  fake.set_default(rpc_path("device_heartbeat"), {200, "true"});
  fake.set_default("/functions/v1/submit-support-ticket", {200, "{}"});
  backend::SupabaseConfig config{fake.url() + "//", "anon-key-1"};
  nlohmann::json body = {{"p_remote_enabled", true}, {"p_device_token", "tok"}, {"p_app_version", "0.1.7"}};
  ASSERT_EQ(backend::rpc(config, "device_heartbeat", body), "true");
  ASSERT_TRUE(backend::call(config, "/functions/v1/submit-support-ticket", {{"subject", "s"}},
                            backend::kSupportTimeout, "dev-token")
                  .has_value());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rest/v1/rpc/device_heartbeat");
  EXPECT_EQ(reqs[0].body, R"({"p_app_version":"0.1.7","p_device_token":"tok","p_remote_enabled":true})");
  EXPECT_EQ(testing::backend_headers(reqs[0]),
            (std::vector<std::string>{"apikey: anon-key-1", "Authorization: Bearer anon-key-1",
                                      "Content-Type: application/json"}));
  EXPECT_EQ(testing::backend_headers(reqs[1]),
            (std::vector<std::string>{"apikey: anon-key-1", "Authorization: Bearer anon-key-1",
                                      "X-Device-Token: dev-token", "Content-Type: application/json"}));
}

TEST(BackendCall, ReadBodyOutcomes) {
  FakeBackend fake;
  backend::SupabaseConfig config{fake.url(), "secret-key"};
  struct Case {
    FakeAnswer answer;
    std::string expected_value;
    std::string expected_error_prefix;
  };
  const Case cases[] = {
      {{200, "\"123456\""}, "\"123456\"", ""},
      {{201, ""}, "", ""},
      {{401, "bad token T"}, "", "HTTP 401: bad token T"},
      {{500, ""}, "", "HTTP 500: "},
      {{200, "x", milliseconds(0), "garbage that is not HTTP\r\n\r\n"}, "", "transport: "},
      {{200, "", milliseconds(0), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, "", "read body: "},
      {{200, "", milliseconds(0), "HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nabc"}, "", "HTTP 500: "},
      {{200, std::string(backend::kMaxBodyBytes + 1, 'x')},
       "",
       "read body: response body exceeds 1048576 bytes"},
  };
  for (const auto& c : cases) {
    fake.push(rpc_path("f"), c.answer);
    auto r = backend::rpc(config, "f", nlohmann::json::object());
    if (c.expected_error_prefix.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(*r, c.expected_value);
    } else {
      ASSERT_FALSE(r.has_value()) << c.answer.status;
      EXPECT_TRUE(r.error().starts_with(c.expected_error_prefix)) << r.error();
      if (c.expected_error_prefix.starts_with("HTTP 500: ") && c.answer.raw) {
        EXPECT_EQ(r.error(), "HTTP 500: ");
      }
      EXPECT_EQ(r.error().find("secret-key"), std::string::npos);
    }
  }
}

TEST(BackendCall, TimeOutIsATransportError) {
  FakeBackend fake;
  fake.push(rpc_path("device_offline"), {200, "null", milliseconds(3000)});
  auto start = std::chrono::steady_clock::now();
  auto r = backend::rpc({fake.url(), "k"}, "device_offline", nlohmann::json::object(), milliseconds(300));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("transport: ")) << r.error();
  EXPECT_LT(took, milliseconds(2000));
}

// Proxies come from the environment as command-line clients take them; a client reads them when its thread
// makes its first request, so each case runs on a thread of its own.
TEST(BackendCall, ProxiesComeFromTheEnvironment) {
  FakeBackend proxy;
  FakeBackend direct;
  // Through a proxy the request line names the whole target.
  proxy.set_default(direct.url() + rpc_path("f"), {200, "\"via proxy\""});
  direct.set_default(rpc_path("f"), {200, "\"direct\""});
  struct Case {
    std::optional<std::string> http_proxy, all_proxy, no_proxy;
    std::string expected;
  };
  const Case cases[] = {
      {proxy.url(), std::nullopt, std::nullopt, "\"via proxy\""},
      {std::nullopt, proxy.url(), std::nullopt, "\"via proxy\""},
      {proxy.url(), std::nullopt, "127.0.0.1", "\"direct\""},
      {proxy.url(), std::nullopt, "*", "\"direct\""},
      {std::nullopt, std::nullopt, std::nullopt, "\"direct\""},
  };
  for (const auto& c : cases) {
    testing::ScopedEnv http("http_proxy", c.http_proxy), all("all_proxy", c.all_proxy),
        upper_all("ALL_PROXY", std::nullopt), none("no_proxy", c.no_proxy),
        upper_none("NO_PROXY", std::nullopt);
    std::expected<std::string, std::string> got;
    std::thread([&] { got = backend::rpc({direct.url(), "k"}, "f", nlohmann::json::object()); }).join();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected) << c.http_proxy.value_or("-") << " " << c.no_proxy.value_or("-");
  }
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST(BackendParse, StrictWithLabel) {
  EXPECT_EQ(backend::parse_json("parse code", "\"1\"  \n").value(), "1");
  auto empty = backend::parse_json("parse code", "");
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("parse code: ")) << empty.error();
  EXPECT_TRUE(empty.error().ends_with(" (body: )")) << empty.error();
  auto trailing = backend::parse_json("parse rows", "[] x");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_TRUE(trailing.error().ends_with("(body: [] x)"));
}

TEST(BackendParse, NumberOverflowIsAnErrorNotAnException) {
  auto huge = backend::parse_json("parse rows", "[1e999]");
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "parse rows: number overflow parsing '1e999' (body: [1e999])");
}

}  // namespace
}  // namespace orvanta
