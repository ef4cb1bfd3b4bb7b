// The devbackend program itself: arguments, start-up lines, persistence in a database file, clean stop.
#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

struct Started {
  std::unique_ptr<ChildProcess> process;
  std::string url;
  uint16_t port = 0;
};

// Starts the program on a free port and reads its three start-up lines.
Started start_program(const TempDir& dir, const std::vector<std::string>& args) {
  Started s;
  s.process = std::make_unique<ChildProcess>(DEVBACKEND_BIN, args, std::vector<std::string>{}, dir.path);
  auto lines = s.process->stdout_lines(3, 10s);
  if (!lines) {
    ADD_FAILURE() << "no start-up lines; stderr: " << s.process->err();
    return s;
  }
  const std::string prefix = "ORVANTA_SUPABASE_URL=";
  EXPECT_TRUE((*lines)[0].starts_with(prefix + "http://127.0.0.1:")) << (*lines)[0];
  s.url = (*lines)[0].substr(prefix.size());
  s.port = static_cast<uint16_t>(std::stoi(s.url.substr(s.url.rfind(':') + 1)));
  EXPECT_EQ((*lines)[1], "ORVANTA_SUPABASE_ANON_KEY=local key#1");
  EXPECT_EQ((*lines)[2], "dashboard: " + s.url + "/dashboard#key=local%20key%231");
  return s;
}

Reply call(uint16_t port, const std::string& method, const std::string& path, const Json& body = nullptr) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5s);
  httplib::Headers headers{{"apikey", "local key#1"}};
  if (method == "GET") return to_reply(client.Get(path, headers));
  return to_reply(client.Post(path, headers, body.dump(), "application/json"));
}

void stop_with(ChildProcess& p, int sig) {
  p.signal(sig);
  auto status = p.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << ": " << p.err();
}

TEST(Program, ServesFromADatabaseFileAcrossRestartsAndStopsOnSignals) {
  TempDir dir;
  const std::string db = (dir.path / "backend.db").string();
  const std::vector<std::string> args = {"--port", "0", "--db", db, "--anon-key", "local key#1"};
  std::string device_id;
  {
    Started s = start_program(dir, args);
    ASSERT_NE(s.port, 0);
    Reply code =
        call(s.port, "POST", "/rest/v1/rpc/start_pairing",
             {{"p_claim_token_hash", sha256_hex("c")}, {"p_device_name", "Mac"}, {"p_platform", "macos"}});
    ASSERT_EQ(code.status, 200) << code.body;
    Reply claimed = call(s.port, "POST", "/control/claim", {{"code", code.json()}});
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    device_id = claimed.json().at("device_id");
    EXPECT_EQ(call(s.port, "GET", "/control/devices").json().size(), 1u);
    stop_with(*s.process, SIGINT);
  }
  Started again = start_program(dir, args);
  ASSERT_NE(again.port, 0);
  Json devices = call(again.port, "GET", "/control/devices").json();
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0].at("id"), device_id);
  stop_with(*again.process, SIGTERM);
}

TEST(Program, RefusesBadArguments) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "70000"}, {"--port", "x"}, {"--port"}, {"--anon-key", ""}, {"--verbose", "1"}}) {
    ChildProcess p(DEVBACKEND_BIN, args, {}, dir.path);
    auto status = p.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0] << ": " << p.err();
    EXPECT_NE(p.err().find("usage: devbackend"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvanta::devbackend::testing
