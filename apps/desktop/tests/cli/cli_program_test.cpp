#include <gtest/gtest.h>

#include "base/files.h"
#include "fake_backend.h"
#include "fixture.h"
#include "sys/process.h"

namespace orvanta {
namespace {

using testing::FakeBackend;
using testing::rpc_path;
using testing::TempDir;

platform::Output run_cli(const std::filesystem::path& home, std::vector<std::string> args) {
  auto child =
      platform::spawn(ORVANTA_CLI_BIN, args,
                      {.capture_stdout = true,
                       .capture_stderr = true,
                       .search_path = false,
                       .env = std::vector<std::string>{"HOME=" + home.string(), "PATH=/usr/bin:/bin"}});
  EXPECT_TRUE(child.has_value());
  platform::Output out;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0;)
    out.out.append(buf, static_cast<size_t>(n));
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof buf)) > 0;)
    out.err.append(buf, static_cast<size_t>(n));
  out.status = *child->wait();
  return out;
}

TEST(CliProgram, StatusWithAPairedConfiguration) {
  FakeBackend fake;
  fake.set_default(rpc_path("device_self"),
                   {200, R"({"id":"dev-1","name":"Studio","display_name":"Desk Mac"})"});
  TempDir home;
  nlohmann::ordered_json config = {{"device_display_name", " Desk Mac "},
                                   {"device_id", "dev-1"},
                                   {"device_name", "Studio"},
                                   {"device_token", "tok-secret"},
                                   {"paired_at", "2026-12-15T09:00:00.000Z"},
                                   {"supabase_anon_key", "anon-key"},
                                   {"supabase_url", fake.url() + "/"}};
  std::filesystem::create_directories(home.path / ".orvanta");
  files::write_atomic(home.path / ".orvanta" / "config", config.dump(2) + "\n", 0600);
  auto out = run_cli(home.path, {"status"});
  EXPECT_EQ(out.status.text(), "exit status: 0") << out.err;
  EXPECT_EQ(out.out, "Device: Desk Mac\nBackend: known as Desk Mac\n");
  auto reqs = fake.requests(rpc_path("device_self"));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"p_device_token":"tok-secret"})");
  EXPECT_EQ(reqs[0].header("apikey"), "anon-key");

  fake.set_default(rpc_path("device_self"), {200, "null"});
  out = run_cli(home.path, {"status"});
  EXPECT_EQ(out.status.text(), "exit status: 1");
  EXPECT_NE(out.out.find("not known"), std::string::npos);
  EXPECT_EQ(out.err.find("tok-secret"), std::string::npos);
}

TEST(CliProgram, StatusWithoutConfigurationSaysSo) {
  TempDir home;
  auto out = run_cli(home.path, {"status"});
  EXPECT_EQ(out.status.text(), "exit status: 1");
  EXPECT_TRUE(out.err.starts_with("orvanta: this Mac is not paired (cannot read " +
                                  (home.path / ".orvanta" / "config").string()))
      << out.err;
  EXPECT_EQ(run_cli(home.path, {"bogus"}).status.text(), "exit status: 2");
}

}  // namespace
}  // namespace orvanta
