// The agent built with the macOS machine services, run on this Linux machine with recording stand-ins of the
// macOS tools at the very paths the agent uses (/usr/bin/caffeinate, /usr/bin/pmset, …): a private mount
// namespace lays a directory of fakes over /usr/bin and /usr/sbin for the agent alone. Remote commands come
// from the fake backend; what the tools were asked to do, and what the backend was told, is checked.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "agent_process.h"
#include "base/files.h"
#include "fake_backend.h"
#include "fixture.h"
#include "platform/macos/services.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AgentProcess;
using testing::FakeBackend;
using testing::rpc_path;
using testing::TempDir;

constexpr const char* kToken = "devtok-macos-services-0001";
constexpr const char* kKey = "anonkey-macos-services";

// A fake tool: records its name and arguments (tab-separated) in $ORVANTA_FAKE_RECORD; pmset also answers
// "-g" with the disable-sleep setting on and "-g assertions" with one holder; caffeinate stays alive as the
// real one does.
std::string fake_tool(const std::string& name) {
  std::string script = "#!/bin/sh\nprintf '%s' '" + name +
                       "' >> \"$ORVANTA_FAKE_RECORD\"\n"
                       "for a in \"$@\"; do printf '\\t%s' \"$a\" >> \"$ORVANTA_FAKE_RECORD\"; done\n"
                       "printf '\\n' >> \"$ORVANTA_FAKE_RECORD\"\n";
  if (name == "pmset")
    script +=
        "if [ \"$1 $2\" = '-g assertions' ]; then printf 'Listed by owning process:\\n  pid 9(x): "
        "PreventSystemSleep\\n'; elif [ \"$1\" = -g ]; then printf ' SleepDisabled\\t\\t1\\n'; fi\n";
  if (name == "caffeinate") script += "exec sleep 600\n";
  if (name == "scutil") script += "printf 'Studio Mac\\n'\n";
  return script;
}

std::vector<std::vector<std::string>> read_records(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    for (std::string f; std::getline(s, f, '\t');) fields.push_back(f);
    out.push_back(fields);
  }
  return out;
}

struct MacosServicesAgent {
  TempDir home;
  std::filesystem::path usr_bin = home.path / "fakes" / "bin";
  std::filesystem::path usr_sbin = home.path / "fakes" / "sbin";
  std::filesystem::path record = home.path / "calls";
  FakeBackend fake;

  MacosServicesAgent() {
    std::filesystem::create_directories(usr_bin);
    std::filesystem::create_directories(usr_sbin);
    platform::macos::Paths paths;
    for (const auto* tool : {&paths.caffeinate, &paths.pmset, &paths.killall, &paths.osascript,
                             &paths.sw_vers, &paths.open, &paths.scutil}) {
      std::filesystem::path p(*tool);
      auto dir = p.parent_path() == "/usr/sbin" ? usr_sbin : usr_bin;
      EXPECT_TRUE(files::write_atomic(dir / p.filename(), fake_tool(p.filename()), 0755).has_value());
    }
    auto data = home.path / ".local/share/com.orvanta.desktop";
    std::filesystem::create_directories(data);
    json record_json = {{"device_id", "dev-1"},
                        {"device_token", kToken},
                        {"device_name", "Studio Mac"},
                        {"display_name", nullptr},
                        {"paired_at", "2026-12-15T09:00:00.000Z"}};
    EXPECT_TRUE(files::write_atomic(data / "pairing.json", record_json.dump(2), 0600).has_value());
    fake.set_default(rpc_path("device_heartbeat"), {200, "true"});
    fake.set_default(rpc_path("device_self"), {200, "null"});
    fake.set_default(rpc_path("fetch_commands"), {200, "[]"});
    fake.set_default(rpc_path("complete_command"), {200, ""});
    fake.set_default(rpc_path("device_offline"), {200, ""});
  }

  // The agent in a mount namespace of its own, the fakes laid over the system's tool directories.
  std::unique_ptr<AgentProcess> start() {
    std::string script =
        "set -e; mount --make-rprivate /;"
        " mount -t overlay overlay -o lowerdir=" +
        usr_bin.string() +
        ":/usr/bin /usr/bin;"
        " mount -t overlay overlay -o lowerdir=" +
        usr_sbin.string() +
        ":/usr/sbin /usr/sbin;"
        " exec " ORVANTA_DESKTOP_MACOS_BIN;
    std::vector<std::string> env = {"HOME=" + home.path.string(),
                                    "PATH=/usr/bin:/bin",
                                    "ORVANTA_FAKE_RECORD=" + record.string(),
                                    "ORVANTA_SUPABASE_URL=" + fake.url(),
                                    std::string("ORVANTA_SUPABASE_ANON_KEY=") + kKey,
                                    "ORVANTA_UPDATE_MANIFEST_URL=" + fake.url() + "/manifest.json",
                                    "ORVANTA_POSTHOG_HOST=" + fake.url(),
                                    "ORVANTA_DASHBOARD_URL=" + fake.url() + "/dashboard"};
    return std::make_unique<AgentProcess>(std::move(env), "/usr/bin/unshare",
                                          std::vector<std::string>{"-m", "/bin/sh", "-c", script});
  }

  std::vector<std::vector<std::string>> calls(const std::string& tool) const {
    std::vector<std::vector<std::string>> out;
    for (auto& r : read_records(record))
      if (!r.empty() && r[0] == tool) out.emplace_back(r.begin() + 1, r.end());
    return out;
  }
  // complete_command bodies by command id.
  std::map<std::string, json> outcomes() const {
    std::map<std::string, json> out;
    for (const auto& r : fake.requests(rpc_path("complete_command")))
      out[r.json()["p_command_id"]] = r.json();
    return out;
  }
};

json command(const std::string& id, const std::string& action, json payload = json::object()) {
  return {{"id", id},
          {"action", action},
          {"payload", std::move(payload)},
          {"nonce", "nonce-" + id},
          {"expires_at", "2099-01-01T00:00:00.000Z"}};
}

bool can_make_mount_namespaces() {
  auto probe = platform::run_capture("/usr/bin/unshare", {"-m", "true"});
  return ::geteuid() == 0 && probe && probe->status.success();
}

TEST(MacosServicesProcess, TheMacToolsAreRunAsSpecifiedAtTheirPaths) {
  if (!can_make_mount_namespaces()) GTEST_SKIP() << "needs root and mount namespaces (unshare -m)";
  MacosServicesAgent mac;
  mac.fake.push(rpc_path("fetch_commands"),
                {200, json::array({command("k1", "keep_awake_start", {{"duration_secs", 120}}),
                                   command("v1", "volume_up"), command("v2", "volume_down"),
                                   command("v3", "mute_toggle"), command("l1", "lock"),
                                   command("m1", "media_play_pause")})
                          .dump()});
  auto agent = mac.start();
  // The start-up warning about a disable-sleep setting left on, from `pmset -g` at its fixed path.
  ASSERT_TRUE(agent->wait_for_line([](const std::string& l) {
    return l ==
           "startup: WARNING — `pmset disablesleep` is set but no keep-awake session is active. Lid-closed "
           "mode "
           "may be stuck from a previous session; open Settings to review.";
  })) << agent->text();
  ASSERT_TRUE(mac.fake.wait_for(rpc_path("complete_command"), 6, 15s)) << agent->text();

  auto outcomes = mac.outcomes();
  for (const char* id : {"k1", "v1", "v2", "v3"}) EXPECT_EQ(outcomes[id]["p_status"], "succeeded") << id;
  // No login or MediaRemote framework on this machine: their documented failure paths.
  EXPECT_EQ(outcomes["l1"]["p_status"], "failed");
  EXPECT_TRUE(outcomes["l1"]["p_error"].get<std::string>().starts_with("dlopen(login.framework) failed: "));
  EXPECT_EQ(outcomes["m1"]["p_error"], "media_play_pause: MediaRemote send returned false");

  auto caffeinate = mac.calls("caffeinate");
  ASSERT_EQ(caffeinate.size(), 1u);
  EXPECT_EQ(caffeinate[0],
            (std::vector<std::string>{"-dimsu", "-w", std::to_string(agent->pid()), "-t", "120"}));
  auto osascript = mac.calls("osascript");
  ASSERT_EQ(osascript.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto step =
        std::array{platform::VolumeStep::Up, platform::VolumeStep::Down, platform::VolumeStep::MuteToggle}[i];
    EXPECT_EQ(osascript[i], (std::vector<std::string>{"-e", platform::macos::volume_script(step)}));
  }

  // Sleep ends keep-awake, every other caffeinate, logs who still holds the Mac awake, then sleeps it.
  mac.fake.push(rpc_path("fetch_commands"), {200, json::array({command("s1", "sleep")}).dump()});
  ASSERT_TRUE(mac.fake.wait_for(rpc_path("complete_command"), 7, 15s)) << agent->text();
  EXPECT_EQ(mac.outcomes()["s1"]["p_status"], "succeeded");
  EXPECT_EQ(mac.calls("killall"), (std::vector<std::vector<std::string>>{{"caffeinate"}}));
  auto pmset = mac.calls("pmset");
  ASSERT_GE(pmset.size(), 3u);
  EXPECT_EQ(pmset[pmset.size() - 2], (std::vector<std::string>{"-g", "assertions"}));
  EXPECT_EQ(pmset.back(), (std::vector<std::string>{"sleepnow"}));
  EXPECT_TRUE(
      agent->wait_for_line([](const std::string& l) { return l == "  pid 9(x): PreventSystemSleep"; }));
  EXPECT_TRUE(
      agent->wait_for_line([](const std::string& l) { return l == "pmset sleepnow: exit status: 0"; }));

  agent->signal(SIGTERM);
  ASSERT_TRUE(agent->wait_exit().has_value());
  EXPECT_EQ(agent->text().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace orvanta
