#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/files.h"
#include "fake_backend.h"
#include "fixture.h"
#include "maintenance/diagnostics.h"
#include "maintenance/support.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakeBackend;
using testing::LogCapture;
using testing::TestAgent;

void write_record(const TestAgent& agent, const std::string& token) {
  fs::create_directories(agent.data_dir());
  json record = {{"device_id", "dev-9"},
                 {"device_token", token},
                 {"device_name", "Studio"},
                 {"display_name", nullptr},
                 {"paired_at", "2026-12-01T10:00:00.000Z"}};
  std::ofstream(agent.data_dir() / "pairing.json") << record.dump(2);
}

TEST(Diagnostics, HostOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://abc.supabase.co", "abc.supabase.co"},
      {"  https://abc.example:8443/rest/v1?x=1 ", "abc.example:8443"},
      {"abc.example/path", "abc.example"},
      {"https://host.example./", "host.example"},
      {"host?x", "host"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"https://", std::nullopt},
      {"https:///path", std::nullopt},
      // Credentials never reach a bundle or a ticket.
      {"https://user:secret@abc.example:8443/x", "abc.example:8443"},
      {"https://user@abc.example", "abc.example"},
      {"https://a@b:c@host.example/", "host.example"},
      {"https://host.example#frag@evil", "host.example"},
      {"https://secret@", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(diagnostics::host_only(in), out) << in;
}

TEST(Diagnostics, UnpairedBundleShape) {
  TestAgent agent;
  ::setenv("ORVANTA_DASHBOARD_URL", "", 1);
  ::setenv("ORVANTA_SUPABASE_URL", "   ", 1);
  ::setenv("VITE_SUPABASE_URL", "https://db.example:5443/x?y", 1);
  auto doc = diagnostics::build_bundle(agent.app);
  ::unsetenv("ORVANTA_DASHBOARD_URL");
  ::unsetenv("ORVANTA_SUPABASE_URL");
  ::unsetenv("VITE_SUPABASE_URL");
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent_version", "architecture", "capabilities", "config",
                                            "data_dir", "events", "generated_at", "os_version", "pairing",
                                            "platform", "redaction_note", "schema", "state"}));
  EXPECT_EQ(doc["schema"], "orvanta-diagnostics/v1");
  EXPECT_EQ(doc["generated_at"], "2026-12-15T09:00:00.000Z");
  EXPECT_EQ(doc["pairing"], (json{{"paired", false}}));
  EXPECT_EQ(doc["config"]["supabase_url_host"], "db.example:5443");
  EXPECT_TRUE(doc["config"]["dashboard_url_host"].is_null());
  EXPECT_EQ(doc["config"]["supabase_anon_key"], "[redacted]");
  EXPECT_EQ(doc["state"]["conn"], "pairing");
  EXPECT_TRUE(doc["capabilities"]["accessibility_trusted"].is_null());
  EXPECT_EQ(doc["events"], (json{{"available", true},
                                 {"path", (agent.data_dir() / "events.log").string()},
                                 {"tail", json::array()},
                                 {"tail_count", 0},
                                 {"total_count", 0}}));
}

TEST(Diagnostics, PairedBundleRedactsAndCountsEvents) {
  TestAgent agent;
  write_record(agent, "very-secret-token");
  agent.state().server.set(ServerCtx{"u", "k", "very-secret-token"});
  agent.state().heartbeat_failures.set(2);
  agent.state().last_heartbeat_ok.set(agent.app->clock().mono() - std::chrono::seconds(10));
  {
    std::ofstream log(agent.data_dir() / "events.log");
    for (int i = 1; i <= 250; ++i) {
      log << R"({"id":"e)" << i << R"(","ts":"t","action":"lock_sleep","phase":"started"})"
          << "\n";
      if (i % 50 == 0) log << "\n";
      if (i == 10 || i == 100 || i == 200) log << "{broken\n";
    }
  }
  fs::create_directory(agent.data_dir() / "sub");
  fs::create_symlink(agent.data_dir() / "pairing.json", agent.data_dir() / "link.json");
  auto doc = diagnostics::build_bundle(agent.app);
  EXPECT_EQ(doc["pairing"]["paired"], true);
  EXPECT_EQ(doc["pairing"]["device_token"], "[redacted]");
  EXPECT_EQ(doc["pairing"]["device_name"], "Studio");
  EXPECT_TRUE(doc["pairing"]["display_name"].is_null());
  EXPECT_EQ(doc.dump().find("very-secret-token"), std::string::npos);
  EXPECT_EQ(doc["state"]["conn"], "degraded");
  EXPECT_EQ(doc["state"]["heartbeat_failure_streak"], 2);
  EXPECT_EQ(doc["state"]["last_heartbeat_secs_ago"], 10);
  EXPECT_EQ(doc["events"]["total_count"], 253);
  EXPECT_EQ(doc["events"]["tail_count"], 200);
  EXPECT_EQ(doc["events"]["tail"][0]["id"], "e51");
  EXPECT_EQ(doc["events"]["tail"][199]["id"], "e250");
  std::vector<std::string> names;
  for (const auto& f : doc["data_dir"]["files"]) names.push_back(f["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"events.log", "pairing.json"}));
}

// Every regular file is listed; a modification time the clock cannot hold is null, not a wrong date.
TEST(Diagnostics, FilesAreListedWithTheirTimesOrNull) {
  TestAgent agent;
  fs::create_directories(agent.data_dir());
  struct Case {
    const char* name;
    time_t mtime;
    json modified;
  };
  const Case cases[] = {
      {"a.json", 1'798'113'600, "2026-12-24T12:00:00.250Z"},
      {"b.json", 13'569'465'600, nullptr},  // 2400-01-01, past what the clock holds
  };
  for (const auto& c : cases) {
    std::ofstream(agent.data_dir() / c.name) << "x";
    timespec times[2] = {{c.mtime, 250'000'000}, {c.mtime, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (agent.data_dir() / c.name).c_str(), times, 0), 0);
    struct stat st {};
    ::stat((agent.data_dir() / c.name).c_str(), &st);
    if (st.st_mtime != c.mtime) GTEST_SKIP() << "this file system does not keep the time of " << c.name;
  }
  auto files = diagnostics::build_bundle(agent.app)["data_dir"]["files"];
  ASSERT_EQ(files.size(), 2u) << files.dump();
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(files[i]["name"], cases[i].name);
    EXPECT_EQ(files[i]["size_bytes"], 1);
    EXPECT_EQ(files[i]["modified"], cases[i].modified) << cases[i].name;
  }
}

TEST(Diagnostics, ExportWritesAPrivateFileNamedByTheSecond) {
  TestAgent agent;
  LogCapture logs;
  auto first = diagnostics::export_bundle(agent.app);
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ(first->first, (agent.data_dir() / "orvanta-diagnostics-20261215T090000Z.json").string());
  struct stat st {};
  ASSERT_EQ(::stat(first->first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), first->second);
  auto text = *files::read_all(first->first);
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_EQ(json::parse(text)["schema"], "orvanta-diagnostics/v1");
  EXPECT_TRUE(
      logs.contains("diagnostics: wrote " + first->first + " (" + std::to_string(first->second) + " bytes)"));
  auto second = diagnostics::export_bundle(agent.app);  // same second: same file
  EXPECT_EQ(second->first, first->first);
}

TEST(SupportTicket, ValidationAndPairingTexts) {
  TestAgent agent;
  const std::string email = ORVANTA_BUILD_SUPPORT_EMAIL;
  struct Case {
    std::string subject, message, error;
  };
  const Case cases[] = {
      {"   ", "help", "Add a subject before sending."},
      {"", "", "Add a subject before sending."},
      {"Hi", " \n ", "Add a message before sending."},
      {"Hi", "help", "This Mac isn't paired yet — finish pairing first, or email " + email + "."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(support::submit_support_ticket(agent.app, "bug", c.subject, c.message, false).error(), c.error);
  write_record(agent, "t");
  auto paired = support::submit_support_ticket(agent.app, "bug", "Hi", "help", false);
  EXPECT_TRUE(
      paired.error().starts_with("This Mac is paired, but the agent can't reach the server right now"));
}

TEST(SupportTicket, PostsAsTheDeviceAndMapsFailures) {
  FakeBackend fake;
  TestAgent agent;
  agent.state().server.set(ServerCtx{fake.url() + "/", "anon", "dev-token"});
  const std::string path = "/functions/v1/submit-support-ticket";
  fake.push(path, {200, "{}"});
  ASSERT_TRUE(support::submit_support_ticket(agent.app, " Bug ", "  Hi ", " it broke ", false).has_value());
  auto req = fake.requests(path).at(0);
  EXPECT_EQ(
      req.body,
      R"({"app_version":"0.1.7","category":" Bug ","diagnostics":null,"message":"it broke","platform":"macos","subject":"Hi"})");
  EXPECT_EQ(req.header("X-Device-Token"), "dev-token");
  EXPECT_EQ(req.header("apikey"), "anon");

  fake.push(path, {401, R"({"error":"invalid_token"})"});
  EXPECT_EQ(support::submit_support_ticket(agent.app, "bug", "Hi", "m", false).error(),
            std::string("This Mac's pairing is no longer valid. Re-pair it from Settings, or email ") +
                ORVANTA_BUILD_SUPPORT_EMAIL + ".");
  fake.push(path, {500, "boom"});
  EXPECT_EQ(support::submit_support_ticket(agent.app, "bug", "Hi", "m", false).error(),
            "Couldn't send your ticket: HTTP 500: boom");
  fake.push(path, {200, "{}"});
  ASSERT_TRUE(support::submit_support_ticket(agent.app, "bug", "Hi", "m", true).has_value());
  EXPECT_EQ(fake.requests(path).back().json()["diagnostics"]["schema"], "orvanta-diagnostics/v1");
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// A file name is bytes, not text: one that is not UTF-8 is shown repaired, and neither the export nor a
// ticket carrying the bundle fails or ends the agent.
TEST(Diagnostics, AFileNameThatIsNotUtf8IsRepairedInTheBundleAndTheTicket) {
  testing::FakeBackend fake;
  testing::TestAgent agent;
  std::filesystem::create_directories(agent.data_dir());
  std::ofstream(agent.data_dir() / "caf\xe9.txt") << "x";
  std::ofstream(agent.data_dir() / "ok\xc3.log") << "y";
  auto exported = diagnostics::export_bundle(agent.app);
  ASSERT_TRUE(exported) << exported.error();
  auto doc = nlohmann::json::parse(*files::read_all(exported->first));
  std::vector<std::string> names;
  for (const auto& f : doc["data_dir"]["files"]) names.push_back(f["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "caf\xef\xbf\xbd.txt"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "ok\xef\xbf\xbd.log"), names.end());

  agent.state().server.set(ServerCtx{fake.url(), "anon", "dev-token"});
  const std::string path = "/functions/v1/submit-support-ticket";
  fake.push(path, {200, "{}"});
  ASSERT_TRUE(support::submit_support_ticket(agent.app, "bug", "Hi", "help", true).has_value());
  auto body = nlohmann::json::parse(fake.requests(path).at(0).body);
  EXPECT_EQ(body["diagnostics"]["schema"], "orvanta-diagnostics/v1");
}

}  // namespace
}  // namespace orvanta
