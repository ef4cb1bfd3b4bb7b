// The devbackend program itself: arguments, start-up lines and key, persistence in a database file, clean
// stop.
#include <fmt/core.h>
#include <sys/stat.h>

#include <regex>

#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// Contains a space and a "#", so the tests using it also show that such a key passes unchanged
// through the arguments, the start-up line and the apikey header.
constexpr const char* kGivenKey = "local key#1";

struct Started {
  std::unique_ptr<ChildProcess> process;
  std::string url;
  // Stays 0 when the start-up lines don't arrive, so callers check it before they use the rest.
  uint16_t port = 0;
  std::string key;
};

// Starts the program on a free port and reads its three start-up lines.
Started start_program(const TempDir& dir, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  Started s;
  s.process = std::make_unique<ChildProcess>(DEVBACKEND_BIN, args, env, dir.path);
  auto lines = s.process->stdout_lines(3, 10s);
  if (!lines) {
    // A non-fatal failure is recorded because this function returns a value, and GoogleTest's
    // fatal assertions work in void functions only.
    ADD_FAILURE() << "no start-up lines; stderr: " << s.process->err();
    return s;
  }
  const std::string prefix = "ORVANTA_SUPABASE_URL=";
  EXPECT_TRUE((*lines)[0].starts_with(prefix + "http://127.0.0.1:")) << (*lines)[0];
  s.url = (*lines)[0].substr(prefix.size());
  s.port = static_cast<uint16_t>(std::stoi(s.url.substr(s.url.rfind(':') + 1)));
  const std::string key_prefix = "ORVANTA_SUPABASE_ANON_KEY=";
  EXPECT_TRUE((*lines)[1].starts_with(key_prefix)) << (*lines)[1];
  s.key = (*lines)[1].substr(key_prefix.size());
  EXPECT_EQ((*lines)[2], "dashboard: " + s.url + "/");
  return s;
}

// Opens a new connection for each call. Any method other than GET is sent as a POST, and a GET
// ignores body. The Authorization header is left out when bearer is empty.
Reply call(uint16_t port, const std::string& method, const std::string& path, const Json& body = nullptr,
           const std::string& key = kGivenKey, const std::string& bearer = "") {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(5s);
  httplib::Headers headers{{"apikey", key}};
  if (!bearer.empty()) headers.emplace("Authorization", "Bearer " + bearer);
  if (method == "GET") return to_reply(client.Get(path, headers));
  return to_reply(client.Post(path, headers, body.dump(), "application/json"));
}

// The program has to catch the signal and exit with 0 by itself; being killed by the signal fails
// the WIFEXITED check. A fatal assertion in here leaves this helper, not the test that called it.
void stop_with(ChildProcess& p, int sig) {
  p.signal(sig);
  auto status = p.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << "still running after the signal";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << "wait status " << *status << ": " << p.err();
}

// The first run creates an account and a device in the file and is stopped with SIGINT; the second
// opens the same file, must find both, and is stopped with SIGTERM. The first has exited before
// the file's mode is changed and the second starts.
TEST(Program, ServesFromADatabaseFileAcrossRestartsAndStopsOnSignals) {
  TempDir dir;
  const std::string db = (dir.path / "backend.db").string();
  const std::vector<std::string> args = {"--port", "0", "--db", db, "--anon-key", kGivenKey};
  std::string device_id, access_token;
  {
    Started s = start_program(dir, args);
    ASSERT_NE(s.port, 0);
    EXPECT_EQ(s.key, kGivenKey);
    struct stat st {};
    ASSERT_EQ(::stat(db.c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds password hashes and the signing key";
    Reply session =
        call(s.port, "POST", "/auth/v1/signup", {{"email", "ada@example.test"}, {"password", "sesame-7"}});
    ASSERT_EQ(session.status, 200) << session.body;
    access_token = session.json().at("access_token");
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
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);  // as an older version left it
  Started again = start_program(dir, args);
  ASSERT_NE(again.port, 0);
  struct stat st {};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "an older file is made private too";
  Json devices = call(again.port, "GET", "/control/devices").json();
  ASSERT_EQ(devices.size(), 1u) << devices;
  EXPECT_EQ(devices[0].at("id"), device_id);
  // The signing key lives in the file too: a session outlives the restart.
  Reply user = call(again.port, "GET", "/auth/v1/user", nullptr, kGivenKey, access_token);
  EXPECT_EQ(user.status, 200) << user.body;
  EXPECT_EQ(user.json().value("email", ""), "ada@example.test");
  stop_with(*again.process, SIGTERM);
}

// Without a key given every run makes a key of its own, and takes no other. A key may come from the command
// line, a file or the environment, in that order.
TEST(Program, EachRunMakesItsOwnKeyUnlessOneIsGiven) {
  // Each run gets a directory of its own, so none can pick up files that another one left.
  TempDir first_dir, second_dir, given_dir, file_dir, env_dir;
  Started first = start_program(first_dir, {"--port", "0"});
  Started second = start_program(second_dir, {"--port", "0"});
  // The environment offers a different key here, and so it does for the run with a key file; in
  // both, the option must win.
  Started given = start_program(given_dir, {"--port", "0", "--anon-key", kGivenKey},
                                {"ORVANTA_DEVBACKEND_ANON_KEY=from the environment"});
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the program reads it. Its final newline must not become part of the key, as the check below
  // shows.
  std::ofstream(file_dir.path / "key") << "key from a file\n";
  Started from_file =
      start_program(file_dir, {"--port", "0", "--anon-key-file", (file_dir.path / "key").string()},
                    {"ORVANTA_DEVBACKEND_ANON_KEY=from the environment"});
  Started from_env =
      start_program(env_dir, {"--port", "0"}, {"ORVANTA_DEVBACKEND_ANON_KEY=from the environment"});
  ASSERT_NE(first.port, 0);
  ASSERT_NE(second.port, 0);
  ASSERT_NE(given.port, 0);
  EXPECT_EQ(from_file.key, "key from a file");
  EXPECT_EQ(from_env.key, "from the environment");
  for (const Started* s : {&first, &second})
    EXPECT_TRUE(std::regex_match(s->key, std::regex("orvanta-local-[0-9a-f]{32}"))) << s->key;
  EXPECT_NE(first.key, second.key);
  EXPECT_EQ(given.key, kGivenKey);
  struct Case {
    const Started* server;
    std::string key;
    int status;
  };
  // Each server must accept its own key and refuse another's. The two generated keys are tried on
  // each other's servers, and the first one also on the server whose key was given.
  for (const Case& c : std::vector<Case>{{&first, first.key, 200},
                                         {&first, second.key, 401},
                                         {&second, second.key, 200},
                                         {&second, first.key, 401},
                                         {&given, kGivenKey, 200},
                                         {&given, first.key, 401}})
    EXPECT_EQ(call(c.server->port, "GET", "/control/devices", nullptr, c.key).status, c.status) << c.key;
  for (Started* s : {&first, &second, &given, &from_file, &from_env}) stop_with(*s->process, SIGTERM);
}

// The local account: its password comes from the environment and appears in no output.
TEST(Program, MakesTheAccountItIsGiven) {
  TempDir dir;
  const std::string password = "a password the user chose";
  Started s = start_program(dir, {"--port", "0", "--anon-key", kGivenKey, "--account", "Dev@Example.Test"},
                            {"ORVANTA_DEVBACKEND_ACCOUNT_PASSWORD=" + password});
  ASSERT_NE(s.port, 0);
  // The account line is the fourth, after the three that start_program has read; the count starts
  // again from the first line, hence index 3.
  auto lines = s.process->stdout_lines(4, 5s);
  ASSERT_TRUE(lines.has_value()) << s.process->out();
  EXPECT_EQ((*lines)[3], "account: Dev@Example.Test");
  Reply signed_in = call(s.port, "POST", "/auth/v1/token?grant_type=password",
                         {{"email", "dev@example.test"}, {"password", password}});
  EXPECT_EQ(signed_in.status, 200) << signed_in.body;
  stop_with(*s.process, SIGTERM);
  // Both outputs are searched after the program has exited, so what it prints while stopping is
  // covered too.
  EXPECT_EQ(s.process->out().find(password), std::string::npos);
  EXPECT_EQ(s.process->err().find(password), std::string::npos);
}

// Each bad command line must end the program with status 2 and a usage text on its error output.
// Port 70000 is a number but above 65535, the highest port. Arguments wrongly accepted would leave
// the program serving, and the wait below would run out after ten seconds.
TEST(Program, RefusesBadArguments) {
  TempDir dir;
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--port", "70000"},
           {"--port", "x"},
           {"--port"},
           {"--anon-key", ""},
           {"--verbose", "1"},
           {"--account", "dev@example.test"},  // no password in the environment
           {"--anon-key-file", "/nonexistent/key"}}) {
    ChildProcess p(DEVBACKEND_BIN, args, {}, dir.path);
    auto status = p.wait_exit(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 2) << args[0] << ": " << p.err();
    EXPECT_NE(p.err().find("usage: devbackend"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvanta::devbackend::testing
