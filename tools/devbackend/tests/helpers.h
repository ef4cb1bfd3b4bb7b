/*
 * Starts a backend inside the test process for each test and drives it over HTTP, so the tests
 * meet the routes as a client does. Pairing gives a device id and a token: the id goes into
 * queue(), the token into fetch(), complete() and cancel(), and command() reads the outcome back
 * through the control API. sign_up() gives an owner, whose access token as() turns into headers.
 * ChildProcess and eventually() serve tests that run a real program and wait for what it does.
 */
#pragma once
// Shared pieces of the devbackend tests: a clock the test moves, an in-process backend on a free loopback
// port with an HTTP client, temporary directories and child processes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto.h"
#include "model.h"
#include "server.h"

namespace orvanta::devbackend::testing {

inline constexpr const char* kKey = "test-key";
// Password hashing as slow as in use would only slow the tests down.
inline constexpr int kTestPasswordIterations = 1000;
// 13 characters, within the 6 to 72 that sign-up accepts.
inline constexpr const char* kPassword = "correct horse";
// 2026-12-15T09:00:00Z
inline constexpr int64_t kStartMs = 1'797'325'200'000;

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the six X's in place, so it needs a buffer it may
    // change, and it creates the directory itself.
    std::string tmpl = (std::filesystem::temp_directory_path() / "devbackend-test-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // With an error code given, remove_all reports a failure here instead of throwing out of the
    // destructor; a directory that can't be removed stays behind.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // Two copies would share one path, and the first to go would delete the directory under the
  // other.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// A file that doesn't exist reads as empty text, which lets callers poll for output that isn't
// there yet.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_script(const std::filesystem::path& p, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is written out and this
  // writer is gone before the script is run; Linux refuses to execute a file still open for
  // writing.
  std::ofstream(p) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

struct Reply {
  int status = 0;
  std::string body;
  httplib::Headers headers;
  // Text that isn't JSON gives a discarded value, not an exception, and is_object() and is_array()
  // are then false.
  Json json() const { return Json::parse(body, nullptr, false); }
};

// A request that got no answer becomes status -1 with the reason as its body, so a failed check
// that prints the body shows why.
inline Reply to_reply(const httplib::Result& r) {
  if (!r) return Reply{.status = -1, .body = httplib::to_string(r.error())};
  return Reply{.status = r->status, .body = r->body, .headers = r->headers};
}

// A backend with a clock that moves only when the test moves it.
class BackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options options{
        .anon_key = kKey, .password_iterations = kTestPasswordIterations, .log = [](const std::string&) {}};
    // The backend reads the time through the fixture, so the fixture's clock must outlive it. With
    // real_clock the option keeps its default.
    if (!real_clock) options.clock = [this] { return now_ms.load(); };
    if (dashboard_dir) options.dashboard_dir = dashboard_dir->string();
    // Port 0 lets the system pick a free port, which send() then asks for, so test runs don't
    // collide on a fixed one.
    auto started = RunningBackend::start(std::move(options), 0);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // backend.
    ASSERT_TRUE(started.has_value()) << started.error();
    backend = std::move(*started);
  }

  void advance(std::chrono::milliseconds d) { now_ms += d.count(); }

  // A request with the headers given and nothing else added.
  Reply send(const std::string& method, const std::string& path, const std::string& body,
             const httplib::Headers& headers) {
    // A new client for each request, so no connection carries over. The 5 s limits turn a hang
    // into status -1.
    httplib::Client client("127.0.0.1", backend->port());
    client.set_connection_timeout(std::chrono::seconds(5));
    client.set_read_timeout(std::chrono::seconds(5));
    // GET and DELETE drop the body, and a method not named here goes out as a POST.
    if (method == "GET") return to_reply(client.Get(path, headers));
    if (method == "DELETE") return to_reply(client.Delete(path, headers));
    if (method == "PATCH") return to_reply(client.Patch(path, headers, body, "application/json"));
    return to_reply(client.Post(path, headers, body, "application/json"));
  }

  // A signed-in owner: an account made through the sign-up route, with its session.
  struct Owner {
    std::string id;
    std::string email;
    std::string access_token;
    std::string refresh_token;
  };

  Owner sign_up(const std::string& email) {
    Reply r = post("/auth/v1/signup", {{"email", email}, {"password", kPassword}});
    EXPECT_EQ(r.status, 200) << r.body;
    Json s = r.json();
    // A refused sign-up has already failed the check above; the empty Owner avoids an exception
    // from a missing user.
    if (!s.is_object() || !s.contains("user")) return Owner{};
    return Owner{s["user"].value("id", ""), email, s.value("access_token", ""), s.value("refresh_token", "")};
  }

  static httplib::Headers as(const std::string& access_token) {
    return {{"apikey", kKey}, {"Authorization", "Bearer " + access_token}};
  }

  Reply owner_rpc(const Owner& o, const std::string& function, const Json& body) {
    return send("POST", "/rest/v1/rpc/" + function, body.dump(), as(o.access_token));
  }
  Reply owner_get(const Owner& o, const std::string& path) {
    return send("GET", path, "", as(o.access_token));
  }

  // Start, claim as the owner, first check: {device_id, token}.
  std::pair<std::string, std::string> pair_as(const Owner& o, const std::string& name) {
    // The hash follows from the name alone, so two devices in one test need different names, as
    // First and Second have.
    std::string claim_hash = hash_of(name + "-claim");
    Reply code = rpc("start_pairing",
                     {{"p_claim_token_hash", claim_hash}, {"p_device_name", name}, {"p_platform", "macos"}});
    Reply claimed = owner_rpc(o, "claim_pairing_code", {{"p_code", code.json()}});
    EXPECT_TRUE(claimed.json().value("device_id", Json()).is_string()) << claimed.body;
    Reply rows = rpc("check_pairing", {{"p_claim_token_hash", claim_hash}, {"p_code", code.json()}});
    // With no row to read, both strings come back empty; pair() uses at() and throws there
    // instead.
    Json row = rows.json().is_array() && !rows.json().empty() ? rows.json()[0] : Json::object();
    return {row.value("device_id", ""), row.value("device_token", "")};
  }

  static httplib::Headers keyed() {
    return {{"apikey", kKey}, {"Authorization", std::string("Bearer ") + kKey}};
  }

  Reply post(const std::string& path, const Json& body) { return send("POST", path, body.dump(), keyed()); }
  Reply get(const std::string& path) { return send("GET", path, "", keyed()); }
  Reply rpc(const std::string& function, const Json& body) { return post("/rest/v1/rpc/" + function, body); }

  static std::string hash_of(const std::string& claim_token) { return sha256_hex(claim_token); }

  // Runs the whole pairing: start, claim through the control API, first check. Returns {device_id, token}.
  std::pair<std::string, std::string> pair(const std::string& name = "Test Mac") {
    std::string claim_hash = hash_of(name + "-claim");
    Reply code = rpc("start_pairing",
                     {{"p_claim_token_hash", claim_hash}, {"p_device_name", name}, {"p_platform", "macos"}});
    EXPECT_EQ(code.status, 200) << code.body;
    Reply claimed = post("/control/claim", {{"code", code.json().get<std::string>()}});
    EXPECT_EQ(claimed.status, 200) << claimed.body;
    Reply rows = rpc("check_pairing", {{"p_claim_token_hash", claim_hash}, {"p_code", code.json()}});
    EXPECT_EQ(rows.status, 200) << rows.body;
    Json row = rows.json().at(0);
    return {row.at("device_id").get<std::string>(), row.at("device_token").get<std::string>()};
  }

  Json queue(const std::string& device_id, const std::string& action, const Json& payload = Json::object(),
             int64_t expires_in_secs = 300) {
    Reply r = post("/control/commands", {{"device_id", device_id},
                                         {"action", action},
                                         {"payload", payload},
                                         {"expires_in_secs", expires_in_secs}});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.json();
  }

  Json fetch(const std::string& token) {
    Reply r = rpc("fetch_commands", {{"p_device_token", token}});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  Reply complete(const std::string& token, const std::string& id, const std::string& status,
                 const Json& error = nullptr) {
    return rpc("complete_command",
               {{"p_command_id", id}, {"p_device_token", token}, {"p_error", error}, {"p_status", status}});
  }

  Reply cancel(const std::string& token, const std::string& id) {
    return rpc("cancel_command", {{"p_command_id", id}, {"p_device_token", token}});
  }

  // The control API's view of one command.
  Json command(const std::string& id) {
    // The loop keeps the parsed list alive although the Reply it came from is already gone. An
    // unknown id ends in null, on which at() throws.
    for (const Json& c : get("/control/commands").json())
      if (c.at("id") == id) return c;
    return nullptr;
  }

  Json device(const std::string& id) {
    for (const Json& d : get("/control/devices").json())
      if (d.at("id") == id) return d;
    return nullptr;
  }

  // Atomic because the backend reads it from its own threads while the test moves it.
  std::atomic<int64_t> now_ms{kStartMs};
  bool real_clock = false;                             // set before SetUp by tests that talk to a real agent
  std::optional<std::filesystem::path> dashboard_dir;  // set before SetUp to serve a dashboard of the test's
  // Declared last and so destroyed first, while now_ms, which its clock reads, still exists.
  std::unique_ptr<RunningBackend> backend;
};

// A program run with the given environment; standard output and error go to files in dir.
class ChildProcess {
 public:
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::filesystem::path& dir)
      : out_(dir / "stdout"), err_(dir / "stderr") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, stops;
    sigemptyset(&none);
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // The child starts with no signal blocked and with SIGINT and SIGTERM at their defaults,
    // whatever the test runner has blocked or ignored; otherwise a SIGTERM from signal() might
    // have no effect.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &stops);
    // Without these flags the two sets above are not applied.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // By convention the program's own name comes first. argv_text and env own the characters the
    // pointer arrays refer to, so both must live until the spawn call returns.
    std::vector<std::string> argv_text{binary};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    auto argv = pointers(argv_text);
    auto envp = pointers(env);
    int rc = posix_spawn(&pid_, binary.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }
  ~ChildProcess() {
    // A reaped pid may already belong to another process, so nothing is killed once wait_exit()
    // has seen the end. In the other case the waitpid after SIGKILL keeps a zombie from staying
    // behind.
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

  // The first n lines of standard output, once they are there (bounded wait).
  std::optional<std::vector<std::string>> stdout_lines(size_t n, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string text = out();
      std::vector<std::string> lines;
      // A line counts once its newline is there. With "a", a newline and "b" written and n = 2,
      // one line is found, so the loop reads again rather than return a half-written "b".
      for (size_t start = 0, nl; lines.size() < n && (nl = text.find('\n', start)) != std::string::npos;
           start = nl + 1)
        lines.push_back(text.substr(start, nl - start));
      if (lines.size() == n) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
  }

  // The wait status once the process has ended; nullopt when it is still running after timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // WNOHANG makes the call return 0 while the child runs. The status can be collected once; a
      // later wait_exit() runs out its timeout and gives nullopt.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }

 private:
  static std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    // The spawn call takes char* but doesn't change the text, and a null must end the list. The
    // pointers hold as long as texts lives unchanged.
    for (const auto& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
  }

  std::filesystem::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

// Polls pred until it holds (bounded).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(100)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Checked before the clock, so pred runs at least once, even with a zero timeout, and again
    // after the last sleep.
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace orvanta::devbackend::testing
