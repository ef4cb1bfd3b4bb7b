// The built agent against the backend: pairing through the control API, remote commands run with recording
// fakes of the macOS tools, outcomes seen in the backend. The agent is the build with the macOS machine
// services, whose tools sit at fixed paths: a private mount namespace lays the fakes over /usr/bin for the
// agent alone.
#include <unistd.h>

#include "helpers.h"

namespace orvanta::devbackend::testing {
namespace {

using namespace std::chrono_literals;

// The agent polls a claim every 3 s and commands every 2 s; these bounds leave room for a slow machine.
constexpr auto kPairingTimeout = 20s;
constexpr auto kOutcomeTimeout = 10s;

struct AgentHome {
  TempDir dir;
  std::filesystem::path bin = dir.path / "fakes";
  std::filesystem::path tool_log = dir.path / "tools.log";

  AgentHome() {
    std::filesystem::create_directories(bin);
    std::filesystem::create_directories(dir.path / "home");
    std::filesystem::create_directories(dir.path / "agent");
    const std::string log = tool_log.string();
    // caffeinate: records its arguments, then lives until -t runs out or the -w process ends, as the real
    // one does.
    write_script(bin / "caffeinate",
                 "#!/bin/sh\nprintf 'caffeinate %s\\n' \"$*\" >> '" + log + "'\n" + R"sh(pid=; t=30
while [ $# -gt 0 ]; do case "$1" in -w) pid=$2; shift;; -t) t=$2; shift;; esac; shift; done
i=0
while [ "$i" -lt "$((t * 5))" ]; do
  [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null && exit 0
  sleep 0.2; i=$((i + 1))
done
)sh");
    write_script(bin / "osascript", "#!/bin/sh\nprintf 'osascript %s\\n' \"$*\" >> '" + log + "'\nexit 0\n");
    // The first launch opens the settings page; nothing should reach a real browser, nor a real killall
    // another program.
    write_script(bin / "open", "#!/bin/sh\nexit 0\n");
    write_script(bin / "killall", "#!/bin/sh\nprintf 'killall %s\\n' \"$*\" >> '" + log + "'\nexit 0\n");
  }

  // The shell that lays the fakes over /usr/bin and becomes the agent (so the agent keeps its pid).
  std::vector<std::string> launch() const {
    return {"-m", "/bin/sh", "-c",
            "set -e; mount --make-rprivate /; mount -t overlay overlay -o lowerdir=" + bin.string() +
                ":/usr/bin /usr/bin; exec " ORVANTA_DESKTOP_MACOS_BIN};
  }

  std::vector<std::string> env(const std::string& url, const std::string& key) const {
    return {"HOME=" + (dir.path / "home").string(),
            "PATH=/usr/bin:/bin",
            "ORVANTA_SUPABASE_URL=" + url,
            "ORVANTA_SUPABASE_ANON_KEY=" + key,
            "ORVANTA_POSTHOG_HOST=" + url,
            "ORVANTA_POSTHOG_KEY=phc_local_development_key",
            "ORVANTA_UPDATE_MANIFEST_URL=" + url + "/latest.json",
            "ORVANTA_DOWNLOAD_URL=" + url + "/dashboard",
            "ORVANTA_DASHBOARD_URL=" + url + "/dashboard"};
  }

  std::vector<std::string> tool_lines(const std::string& tool) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(tool_log));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with(tool + " ")) lines.push_back(line.substr(tool.size() + 1));
    return lines;
  }
};

class AgentAgainstBackend : public BackendTest {
 protected:
  // The agent judges expiry by its own clock, so the backend keeps real time here.
  AgentAgainstBackend() { real_clock = true; }

  std::optional<std::string> waiting_code() {
    for (const Json& p : get("/control/pairings").json())
      if (p.at("state") == "waiting") return p.at("code").get<std::string>();
    return std::nullopt;
  }

  bool has_status(const std::string& id, const std::string& status) {
    Json c = command(id);
    return !c.is_null() && c.at("status") == status;
  }
};

TEST_F(AgentAgainstBackend, PairsThenRunsCommandsAndRefusesAnExpiredOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "laying the fake tools over /usr/bin needs root";
  AgentHome home;
  ChildProcess agent("/usr/bin/unshare", home.launch(), home.env(backend->url(), kKey),
                     home.dir.path / "agent");
  ASSERT_GT(agent.pid(), 0);

  std::optional<std::string> code;
  ASSERT_TRUE(eventually([&] { return (code = waiting_code()).has_value(); }, kPairingTimeout))
      << "the agent asked for no pairing code; agent stderr:\n"
      << agent.err();
  Reply claimed = post("/control/claim", {{"code", *code}});
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  const std::string device_id = claimed.json().at("device_id");
  ASSERT_TRUE(eventually([&] { return device(device_id).at("token_issued").get<bool>(); }, kPairingTimeout))
      << "the agent never collected its token; agent stderr:\n"
      << agent.err();

  std::string keep_awake = queue(device_id, "keep_awake_start", {{"duration_secs", 60}}).at("id");
  std::string volume = queue(device_id, "volume_up").at("id");
  EXPECT_TRUE(
      eventually([&] { return has_status(keep_awake, "succeeded") && has_status(volume, "succeeded"); },
                 kOutcomeTimeout))
      << command(keep_awake) << "\n"
      << command(volume) << "\nagent stderr:\n"
      << agent.err();
  EXPECT_EQ(home.tool_lines("caffeinate"),
            std::vector<std::string>{"-dimsu -w " + std::to_string(agent.pid()) + " -t 60"});
  EXPECT_EQ(home.tool_lines("osascript"),
            std::vector<std::string>{
                "-e set volume output volume ((output volume of (get volume settings)) + 10)"});

  std::string expired = queue(device_id, "volume_down", Json::object(), -60).at("id");
  EXPECT_TRUE(eventually([&] { return has_status(expired, "failed"); }, kOutcomeTimeout))
      << command(expired) << "\nagent stderr:\n"
      << agent.err();
  EXPECT_EQ(command(expired).at("error"), "expired");
  EXPECT_EQ(home.tool_lines("osascript").size(), 1u) << "the expired volume_down must not run";

  agent.signal(SIGTERM);
  auto status = agent.wait_exit(10s);
  ASSERT_TRUE(status.has_value()) << agent.err();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << agent.err();
}

}  // namespace
}  // namespace orvanta::devbackend::testing
