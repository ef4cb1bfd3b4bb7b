// pairing.json, removed_notice.json, ~/.orvanta/config, delete_local_records, the offline beacon
// and the label functions.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "app/events.h"
#include "base/files.h"
#include "base/text.h"
#include "cloud/records.h"
#include "commands/journal.h"
#include "fake_backend.h"
#include "fixture.h"

namespace orvanta {
namespace {

using namespace std::chrono_literals;
using pairing::PairingRecord;
using testing::FakeBackend;
using testing::LogCapture;
using testing::rpc_path;
using testing::ScopedEnv;
using testing::TestAgent;
constexpr auto mode_of = testing::file_mode;

// Sets (or unsets, for nullopt) an environment variable for one test and restores it afterwards.
std::string read(const std::filesystem::path& p) {
  return files::read_all(p).value_or("<unreadable>");
}

void write(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A TestAgent whose HOME is its own temporary directory and whose backend variables are cleared.
struct RecordsTest : ::testing::Test {
  TestAgent agent;
  std::filesystem::path home = agent.dir.path / "home";
  ScopedEnv home_env{"HOME", home.string()};
  ScopedEnv url1{"ORVANTA_SUPABASE_URL", std::nullopt};
  ScopedEnv url2{"VITE_SUPABASE_URL", std::nullopt};
  ScopedEnv key1{"ORVANTA_SUPABASE_ANON_KEY", std::nullopt};
  ScopedEnv key2{"VITE_SUPABASE_ANON_KEY", std::nullopt};

  std::filesystem::path record_file() const { return agent.data_dir() / "pairing.json"; }
  std::filesystem::path notice_file() const { return agent.data_dir() / "removed_notice.json"; }
  std::filesystem::path cli_file() const { return home / ".orvanta" / "config"; }
};

const PairingRecord kRecord{"dev-1", "tok-secret", "Studio Mac", std::nullopt, "2026-12-15T09:00:00.000Z"};

TEST_F(RecordsTest, RecordFileFormModeAndRoundTrip) {
  ASSERT_FALSE(std::filesystem::exists(agent.data_dir()));
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  EXPECT_EQ(read(record_file()),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"device_name\": \"Studio Mac\",\n"
            "  \"display_name\": null,\n"
            "  \"paired_at\": \"2026-12-15T09:00:00.000Z\"\n"
            "}");
  EXPECT_EQ(mode_of(record_file()), 0600u);
  EXPECT_EQ(pairing::load_record(agent.app), kRecord);

  PairingRecord named = kRecord;
  named.display_name = "Den ☕";
  ASSERT_TRUE(pairing::save_record(agent.app, named).has_value());
  EXPECT_NE(read(record_file()).find("  \"display_name\": \"Den ☕\",\n"), std::string::npos);
  EXPECT_EQ(pairing::load_record(agent.app), named);
  // Atomic replace leaves no temporary file behind.
  for (const auto& e : std::filesystem::directory_iterator(agent.data_dir()))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// Whatever mode an older copy or the umask would give, what holds the device token or the user's history is
// the user's alone after every write, and so is the directory they live in.
TEST_F(RecordsTest, PrivateFilesAndDirectoriesWhateverCameBefore) {
  mode_t old_umask = ::umask(0);  // a umask that would let everyone read
  std::filesystem::create_directories(agent.data_dir());
  ::chmod(agent.data_dir().c_str(), 0755);
  std::filesystem::create_directories(cli_file().parent_path());
  ::chmod(cli_file().parent_path().c_str(), 0755);
  for (const auto& f : {record_file(), cli_file(), agent.data_dir() / "events.log"}) std::ofstream(f) << "";
  for (const auto& f : {record_file(), cli_file(), agent.data_dir() / "events.log"}) ::chmod(f.c_str(), 0644);

  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"https://x.example", "k"}, kRecord).has_value());
  events::append(agent.app, {"id", "2026-12-15T09:00:00.000Z", "lock_sleep", events::Phase::Started, {}});
  ASSERT_TRUE(journal::Store::open(agent.app).has_value());
  ASSERT_TRUE(ensure_data_dir(agent.app).has_value());
  ::umask(old_umask);

  const std::pair<std::filesystem::path, mode_t> expected[] = {
      {record_file(), 0600},
      {cli_file(), 0600},
      {agent.data_dir() / "events.log", 0600},
      {agent.data_dir() / "journal.db", 0600},
      {agent.data_dir(), 0700},
      {cli_file().parent_path(), 0700},
  };
  for (const auto& [path, mode] : expected) EXPECT_EQ(mode_of(path), mode) << path;
}

TEST_F(RecordsTest, LoadingAcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<PairingRecord> expected;
  };
  PairingRecord named = kRecord;
  named.display_name = "Den";
  const Case cases[] = {
      // display_name missing or null: none.
      {R"({"device_id":"dev-1","device_token":"tok-secret","device_name":"Studio Mac","paired_at":"2026-12-15T09:00:00.000Z"})",
       kRecord},
      {R"({"device_id":"dev-1","device_token":"tok-secret","device_name":"Studio Mac","display_name":null,"paired_at":"2026-12-15T09:00:00.000Z","extra":[1,2]})",
       kRecord},
      // The five values in member order.
      {R"(["dev-1","tok-secret","Studio Mac","Den","2026-12-15T09:00:00.000Z"])", named},
      {R"(["dev-1","tok-secret","Studio Mac",null,"2026-12-15T09:00:00.000Z"])", kRecord},
      // Refused: a missing token, a wrong type, a short array, trailing text, not JSON, empty.
      {R"({"device_id":"dev-1","device_name":"Studio Mac","paired_at":"x"})", std::nullopt},
      {R"({"device_id":"dev-1","device_token":"t","device_name":"M","display_name":5,"paired_at":"x"})",
       std::nullopt},
      {R"({"device_id":1,"device_token":"t","device_name":"M","paired_at":"x"})", std::nullopt},
      {R"(["dev-1","tok-secret","Studio Mac","2026-12-15T09:00:00.000Z"])", std::nullopt},
      {R"({"device_id":"dev-1","device_token":"t","device_name":"M","paired_at":"x"} x)", std::nullopt},
      {"{\"device_id\": \"dev-1\", \"device_tok", std::nullopt},
      {"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    write(record_file(), c.text);
    EXPECT_EQ(pairing::load_record(agent.app), c.expected) << c.text;
  }
  std::filesystem::remove(record_file());
  EXPECT_EQ(pairing::load_record(agent.app), std::nullopt);
}

TEST_F(RecordsTest, SavingBackARecordWithoutDisplayNameWritesNull) {
  write(
      record_file(),
      R"({"device_id":"dev-1","device_token":"tok-secret","device_name":"Studio Mac","paired_at":"2026-12-15T09:00:00.000Z"})");
  auto loaded = pairing::load_record(agent.app);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_FALSE(loaded->display_name.has_value());
  ASSERT_TRUE(pairing::save_record(agent.app, *loaded).has_value());
  EXPECT_NE(read(record_file()).find("\"display_name\": null"), std::string::npos);
  EXPECT_FALSE(read(record_file()).ends_with("\n"));
}

TEST_F(RecordsTest, CliConfigFormModesAndUrlAsResolved) {
  PairingRecord named = kRecord;
  named.display_name = "Den";
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"https://b.example/", "anon-key"}, named).has_value());
  EXPECT_EQ(read(cli_file()),
            "{\n"
            "  \"device_display_name\": \"Den\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_name\": \"Studio Mac\",\n"
            "  \"device_token\": \"tok-secret\",\n"
            "  \"paired_at\": \"2026-12-15T09:00:00.000Z\",\n"
            "  \"supabase_anon_key\": \"anon-key\",\n"
            "  \"supabase_url\": \"https://b.example/\"\n"
            "}\n");
  EXPECT_EQ(mode_of(cli_file()), 0600u);
  EXPECT_EQ(mode_of(cli_file().parent_path()), 0700u);
  EXPECT_EQ(pairing::cli_config_path(agent.app), cli_file());

  // An existing, wider directory is narrowed; no display name is null.
  ::chmod(cli_file().parent_path().c_str(), 0755);
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"https://b.example", "k"}, kRecord).has_value());
  EXPECT_EQ(mode_of(cli_file().parent_path()), 0700u);
  EXPECT_TRUE(read(cli_file()).starts_with("{\n  \"device_display_name\": null,\n"));
}

TEST_F(RecordsTest, CliConfigFailuresAreTexts) {
  write(home / ".orvanta", "a file where the directory should be");
  auto r = pairing::save_cli_config(agent.app, {"u", "k"}, kRecord);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "File exists (os error 17)");
}

#if defined(__linux__)
// Runs fn on a thread of its own without the right to change the mode of what it does not own (Linux keeps
// capabilities per thread); the rest of the process keeps them.
void without_fowner(const std::function<void()>& fn) {
  std::thread([&] {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    data[CAP_FOWNER / 32].effective &= ~(1u << (CAP_FOWNER % 32));
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
    fn();
  }).join();
}

// ~/.orvanta belongs to another account, so its mode cannot be set: the configuration is still written.
TEST_F(RecordsTest, ADirectoryWhoseModeCannotBeSetStillGetsTheConfiguration) {
  const passwd* other = ::getpwnam("nobody");
  if (::geteuid() != 0 || !other) GTEST_SKIP() << "needs root to give the directory to another account";
  std::filesystem::create_directories(cli_file().parent_path());
  ::chmod(cli_file().parent_path().c_str(), 0755);
  ASSERT_EQ(::chown(cli_file().parent_path().c_str(), other->pw_uid, other->pw_gid), 0);
  LogCapture logs;
  std::expected<void, std::string> saved;
  without_fowner([&] { saved = pairing::save_cli_config(agent.app, {"https://x.example", "k"}, kRecord); });
  ASSERT_TRUE(saved.has_value()) << saved.error();
  EXPECT_NE(read(cli_file()).find("\"device_token\": \"tok-secret\""), std::string::npos);
  EXPECT_EQ(mode_of(cli_file()), 0600u);
  EXPECT_EQ(mode_of(cli_file().parent_path()), 0755u);
  EXPECT_EQ(logs.all(), std::vector<std::string>{"pairing: cannot set " + cli_file().parent_path().string() +
                                                 " to mode 0700: Operation not permitted (os error 1) "
                                                 "(non-fatal)"});
}
#endif

TEST_F(RecordsTest, RemovedNoticeWriteReadClear) {
  EXPECT_EQ(pairing::read_removed_notice(agent.app), std::nullopt);
  EXPECT_TRUE(pairing::clear_removed_notice(agent.app).has_value());  // absent is fine
  ASSERT_TRUE(pairing::write_removed_notice(agent.app, "Den").has_value());
  EXPECT_EQ(read(notice_file()),
            "{\n  \"device_label\": \"Den\",\n  \"removed_at\": \"2026-12-15T09:00:00.000Z\"\n}");
  EXPECT_EQ(mode_of(notice_file()), 0600u);
  EXPECT_EQ(pairing::read_removed_notice(agent.app),
            (pairing::RemovedNotice{"Den", "2026-12-15T09:00:00.000Z"}));
  write(notice_file(), "{\"device_label\": \"Den\"}");
  EXPECT_EQ(pairing::read_removed_notice(agent.app), std::nullopt);
  ASSERT_TRUE(pairing::clear_removed_notice(agent.app).has_value());
  EXPECT_FALSE(std::filesystem::exists(notice_file()));
}

TEST_F(RecordsTest, SaveRecordClearsTheNoticeAndSurvivesFailingToClearIt) {
  ASSERT_TRUE(pairing::write_removed_notice(agent.app, "Old").has_value());
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  EXPECT_FALSE(std::filesystem::exists(notice_file()));

  // A directory cannot be unlinked: clearing fails, saving still succeeds.
  std::filesystem::create_directories(notice_file() / "inner");
  LogCapture logs;
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  EXPECT_TRUE(logs.contains("pairing: clear removed_notice failed: remove removed_notice.json (" +
                            notice_file().string() + "): Is a directory (os error 21) (non-fatal)"))
      << ::testing::PrintToString(logs.all());
}

TEST_F(RecordsTest, DeleteLocalRecords) {
  // No pairing.json, an existing CLI configuration: it is removed and the call succeeds.
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"u", "k"}, kRecord).has_value());
  ASSERT_TRUE(pairing::delete_local_records(agent.app).has_value());
  EXPECT_FALSE(std::filesystem::exists(cli_file()));

  // Both present, plus a notice: the notice stays; a later save removes it.
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"u", "k"}, kRecord).has_value());
  ASSERT_TRUE(pairing::write_removed_notice(agent.app, "Studio Mac").has_value());
  ASSERT_TRUE(pairing::delete_local_records(agent.app).has_value());
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_FALSE(std::filesystem::exists(cli_file()));
  EXPECT_TRUE(std::filesystem::exists(notice_file()));
  EXPECT_EQ(pairing::load_record(agent.app), std::nullopt);
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  EXPECT_FALSE(std::filesystem::exists(notice_file()));

  // Nothing at all: still success.
  std::filesystem::remove(record_file());
  EXPECT_TRUE(pairing::delete_local_records(agent.app).has_value());
}

// A write killed between creating its temporary copy and the rename leaves the secret beside the record.
TEST_F(RecordsTest, LeftoversOfInterruptedWritesAreSweptAndRemovedOnUnpair) {
  const auto make = [](const std::filesystem::path& p, std::chrono::seconds age) {
    write(p, "{\"device_token\": \"tok-secret\"}");
    std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
    return p;
  };
  const auto beside = [](const std::filesystem::path& target, const std::string& suffix) {
    auto p = target;
    p += suffix;
    return p;
  };
  std::vector<std::filesystem::path> stale, fresh, unrelated;
  for (const auto& target : {record_file(), cli_file()}) {
    stale.push_back(make(beside(target, ".tmp-0123456789ab"), 120s));
    fresh.push_back(make(beside(target, ".tmp-ba9876543210"), 0s));  // a write in flight
    unrelated.push_back(make(beside(target, ".tmp-0123456789ab.bak"), 120s));
    unrelated.push_back(make(beside(target, ".tmp-0123456789AB"), 120s));
    unrelated.push_back(make(beside(target, ".tmp-0123"), 120s));
    unrelated.push_back(
        make(target.parent_path() / ("x" + target.filename().string() + ".tmp-0123456789ab"), 120s));
  }
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"u", "k"}, kRecord).has_value());
  for (const auto& p : stale) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : fresh) EXPECT_TRUE(std::filesystem::exists(p)) << p;

  ASSERT_TRUE(pairing::delete_local_records(agent.app).has_value());
  for (const auto& p : fresh) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  for (const auto& p : unrelated) EXPECT_TRUE(std::filesystem::exists(p)) << p;
}

TEST_F(RecordsTest, DeleteStopsWhenThePairingRecordCannotBeRemoved) {
  std::filesystem::create_directories(record_file() / "inner");
  ASSERT_TRUE(pairing::save_cli_config(agent.app, {"u", "k"}, kRecord).has_value());
  auto r = pairing::delete_local_records(agent.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "remove pairing.json (" + record_file().string() + "): Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::exists(cli_file()));  // left in place
}

TEST_F(RecordsTest, FailingToRemoveTheCliConfigIsOnlyLogged) {
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  std::filesystem::create_directories(cli_file() / "inner");
  LogCapture logs;
  ASSERT_TRUE(pairing::delete_local_records(agent.app).has_value());
  EXPECT_FALSE(std::filesystem::exists(record_file()));
  EXPECT_TRUE(logs.contains("unpair: failed to remove CLI config " + cli_file().string() +
                            ": Is a directory (os error 21) (non-fatal)"))
      << ::testing::PrintToString(logs.all());
}

TEST_F(RecordsTest, UnusableDataDirectoryIsAnErrorText) {
  write(agent.data_dir().parent_path(), "not a directory");  // .../data is a file
  EXPECT_FALSE(pairing::record_path(agent.app).has_value());
  EXPECT_FALSE(pairing::save_record(agent.app, kRecord).has_value());
  EXPECT_FALSE(pairing::write_removed_notice(agent.app, "x").has_value());
  EXPECT_EQ(pairing::load_record(agent.app), std::nullopt);
  EXPECT_FALSE(pairing::delete_local_records(agent.app).has_value());
}

TEST(Labels, ResolvedNameAndNormalizedOverride) {
  EXPECT_EQ(pairing::resolved_name("M", std::string("  O  ")), "O");
  EXPECT_EQ(pairing::resolved_name("M", std::string("   ")), "M");
  EXPECT_EQ(pairing::resolved_name("M", std::nullopt), "M");
  EXPECT_EQ(pairing::resolved_name("M", std::string("\t\u00a0Den\u3000\n")), "Den");
  EXPECT_EQ(pairing::resolved_name("M", std::string("My  Den")), "My  Den");
  EXPECT_EQ(pairing::normalized_override(std::string(" x ")), "x");
  EXPECT_EQ(pairing::normalized_override(std::string("\u2003")), std::nullopt);
  EXPECT_EQ(pairing::normalized_override(std::string("")), std::nullopt);
  EXPECT_EQ(pairing::normalized_override(std::nullopt), std::nullopt);
  EXPECT_EQ(text::trim_unicode("é "), "é");
  EXPECT_EQ(text::trim_unicode(" \xff "), "\xff");  // invalid bytes are kept, not trimmed
}

TEST_F(RecordsTest, OfflineBeaconWithoutRecordSendsAndPrintsNothing) {
  FakeBackend fake;
  ScopedEnv url{"ORVANTA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"ORVANTA_SUPABASE_ANON_KEY", "anon-key"};
  LogCapture logs;
  pairing::send_offline_beacon(agent.app);
  EXPECT_TRUE(fake.requests().empty());
  EXPECT_TRUE(logs.all().empty());
}

TEST_F(RecordsTest, OfflineBeaconWithoutConfigurationIsSkipped) {
  ASSERT_FALSE(backend::load_config().has_value()) << "this test needs a build without backend defaults";
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  LogCapture logs;
  pairing::send_offline_beacon(agent.app);
  EXPECT_TRUE(logs.all().empty());
}

TEST_F(RecordsTest, OfflineBeaconRequestAndOutcomes) {
  FakeBackend fake;
  ScopedEnv url{"ORVANTA_SUPABASE_URL", "  " + fake.url() + "/  "};
  ScopedEnv key{"ORVANTA_SUPABASE_ANON_KEY", "anon-key-46"};
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  fake.push(rpc_path("device_offline"), {200, ""});
  fake.push(rpc_path("device_offline"), {500, "down"});
  LogCapture logs;
  pairing::send_offline_beacon(agent.app);
  pairing::send_offline_beacon(agent.app);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/rest/v1/rpc/device_offline");
  EXPECT_EQ(reqs[0].body, R"({"p_device_token":"tok-secret"})");
  EXPECT_EQ(testing::backend_headers(reqs[0]),
            (std::vector<std::string>{"apikey: anon-key-46", "Authorization: Bearer anon-key-46",
                                      "Content-Type: application/json"}));
  EXPECT_EQ(logs.all(), (std::vector<std::string>{"offline beacon: device dev-1 marked offline",
                                                  "offline beacon failed: HTTP 500: down (non-fatal)"}));
}

TEST_F(RecordsTest, OfflineBeaconGivesUpAfterThreeSeconds) {
  FakeBackend fake;
  ScopedEnv url{"ORVANTA_SUPABASE_URL", fake.url()};
  ScopedEnv key{"ORVANTA_SUPABASE_ANON_KEY", "anon-key"};
  ASSERT_TRUE(pairing::save_record(agent.app, kRecord).has_value());
  fake.push(rpc_path("device_offline"), {200, "null", 6s});
  LogCapture logs;
  auto start = std::chrono::steady_clock::now();
  pairing::send_offline_beacon(agent.app);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 4500ms);
  auto lines = logs.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("offline beacon failed: transport: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" (non-fatal)"));
  EXPECT_EQ(lines[0].find("tok-secret"), std::string::npos);
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

TEST(Text, LossyRepairAndCuts) {
  struct Case {
    std::string in, lossy;
  } repairs[] = {{"plain", "plain"},
                 {"caf\xe9", "caf\xef\xbf\xbd"},
                 {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate is not text
                 {"\xf0\x9f\x98", "\xef\xbf\xbd"},                          // cut short: one mark
                 {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"}};                 // an overlong slash
  for (const auto& c : repairs) {
    EXPECT_EQ(text::utf8_lossy(c.in), c.lossy) << c.in;
    EXPECT_TRUE(text::valid_utf8(text::utf8_lossy(c.in)));
  }
  EXPECT_FALSE(text::valid_utf8("\xed\xa0\x80"));
  EXPECT_FALSE(text::valid_utf8("\xc0\xaf"));
  struct Cut {
    std::string in;
    size_t max;
    std::string out;
  } cuts[] = {{"short", 10, "short"},
              {"abcdefgh", 6, "abc\xE2\x80\xA6"},
              {"ab\xc3\xa9\xc3\xa9", 5, "ab\xE2\x80\xA6"},  // never inside é
              {"abcdef", 2, ""}};
  for (const auto& c : cuts) EXPECT_EQ(text::truncate_utf8(c.in, c.max), c.out) << c.in;
}

}  // namespace
}  // namespace orvanta

namespace orvanta {
namespace {

// A value from outside can neither end a log line nor forge the next one, and a secret the agent holds
// never shows, even when outside text echoes it back.
TEST(Log, OutsideTextStaysOnOneLineAndSecretsNeverShow) {
  testing::LogCapture logs;
  register_secret("tok-0123456789-secret");
  logf("commands: received {}", "lock (c1)\ncommands: lock (c2) succeeded\r\x1b[2J\xe2\x80\xa8!");
  logf("heartbeat: HTTP 502: proxy echoed {}", R"({"p_device_token":"tok-0123456789-secret"})");
  register_secret("short");  // too short to be a secret worth hiding
  log_line("a short line");
  EXPECT_EQ(logs.all(),
            (std::vector<std::string>{
                "commands: received lock (c1)\\x0acommands: lock (c2) succeeded\\x0d\\x1b[2J\\u2028!",
                R"(heartbeat: HTTP 502: proxy echoed {"p_device_token":"[redacted]"})", "a short line"}));
}

}  // namespace
}  // namespace orvanta
