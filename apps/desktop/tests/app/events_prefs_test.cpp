#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/events.h"
#include "app/prefs.h"
#include "base/files.h"
#include "fixture.h"
#include "settings/settings.h"

namespace orvanta {
namespace {

using testing::LogCapture;
using testing::TestAgent;

std::vector<std::string> read_lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EventLog, LineFormat) {
  EXPECT_EQ(events::to_line({"a", "2024-05-01T12:34:56.789Z", "lock_sleep", events::Phase::Started, {}}),
            R"({"id":"a","ts":"2024-05-01T12:34:56.789Z","action":"lock_sleep","phase":"started"})");
  EXPECT_EQ(events::to_line({"a", "t", "lock_sleep", events::Phase::Completed, "wake_reconcile"}),
            R"({"id":"a","ts":"t","action":"lock_sleep","phase":"completed","via":"wake_reconcile"})");
}

TEST(EventLog, ParseRejectsWhatIsNotAnEvent) {
  const char* bad[] = {"",
                       "{",
                       "[]",
                       R"({"id":"a","ts":"t","action":"x","phase":"paused"})",
                       R"({"id":"a","ts":"t","action":"x"})",
                       R"({"id":1,"ts":"t","action":"x","phase":"started"})",
                       R"({"id":"a","ts":"t","action":"x","phase":"started"} trailing)"};
  for (const char* line : bad) EXPECT_FALSE(events::parse_line(line).has_value()) << line;
  EXPECT_TRUE(
      events::parse_line(R"({"phase":"started","action":"x","ts":"t","id":"a","extra":1})").has_value());
}

TEST(EventLog, ReconcileClosesOnlyWhatIsOpen) {
  TestAgent agent;
  EXPECT_EQ(events::reconcile_pending(agent.app, "startup_reconcile"), 0u);  // missing file
  auto path = *events::log_path(agent.app);
  EXPECT_FALSE(std::filesystem::exists(path));
  write_file(path, R"({"id":"A","ts":"t1","action":"lock_sleep","phase":"started"})"
                   "\n{corrupt\n\n"
                   R"(  {"id":"B","ts":"t2","action":"lock_sleep","phase":"started"}  )"
                   "\n"
                   R"({"id":"A","ts":"t3","action":"lock_sleep","phase":"completed","via":"x"})"
                   "\n"
                   R"({"id":"C","ts":"t4","action":"lock_sleep","phase":"completed"})"
                   "\n"
                   R"({"id":"C","ts":"t5","action":"lock_sleep","phase":"started"})"
                   "\n"
                   R"({"id":"D","ts":"t6","action":"lock_sleep","phase":"started"})"
                   "\n"
                   R"({"id":"D","ts":"t7","action":"lock_sleep","phase":"started"})"
                   "\n");
  EXPECT_EQ(events::reconcile_pending(agent.app, "wake_reconcile"), 3u);  // B once, D twice
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 12u);
  const std::string ts = "2026-12-15T09:00:00.000Z";
  EXPECT_EQ(lines[9], R"({"id":"B","ts":")" + ts +
                          R"(","action":"lock_sleep","phase":"completed","via":"wake_reconcile"})");
  EXPECT_EQ(lines[10], R"({"id":"D","ts":")" + ts +
                           R"(","action":"lock_sleep","phase":"completed","via":"wake_reconcile"})");
  EXPECT_EQ(lines[11], lines[10]);
  EXPECT_EQ(events::reconcile_pending(agent.app, "wake_reconcile"), 0u);
  EXPECT_EQ(read_lines(path).size(), 12u);
}

TEST(EventLog, UnwritableDirectoryIsReportedNotThrown) {
  TestAgent agent;
  auto dir = agent.data_dir();
  std::filesystem::create_directories(dir);
  std::filesystem::create_directory(dir / "events.log");  // a directory where the file should be
  LogCapture logs;
  events::append(agent.app, {"a", "t", "lock_sleep", events::Phase::Started, {}});
  ASSERT_EQ(logs.all().size(), 1u);
  EXPECT_TRUE(logs.all()[0].starts_with("events: cannot open " + (dir / "events.log").string() + ": "));
}

TEST(Prefs, LoadingTable) {
  struct Case {
    const char* text;  // nullptr: no file
    prefs::Prefs expected;
  };
  const Case cases[] = {
      {nullptr, {false, true, std::nullopt}},
      {R"({"analytics_id":"x"})", {false, true, "x"}},
      {R"({"analytics_enabled":false,"keep_awake_show_seconds":true,"analytics_id":null,"other":[1]})",
       {true, false, std::nullopt}},
      {"not json", {false, true, std::nullopt}},
      {R"({"analytics_id":"x"} garbage)", {false, true, std::nullopt}},
      {R"({"analytics_enabled":"no"})", {false, true, std::nullopt}},
      {"[]", {false, true, std::nullopt}},
  };
  for (const auto& c : cases) {
    TestAgent agent;
    if (c.text) write_file(agent.data_dir() / "prefs.json", c.text);
    EXPECT_EQ(prefs::load(agent.app), c.expected) << (c.text ? c.text : "(none)");
  }
}

TEST(Prefs, SaveWritesThreeKeysAndKeepsAnExistingMode) {
  TestAgent agent;
  ASSERT_TRUE(prefs::save(agent.app, {false, true, "id-1"}).has_value());
  auto path = agent.data_dir() / "prefs.json";
  EXPECT_EQ(*files::read_all(path),
            "{\n  \"keep_awake_show_seconds\": false,\n  \"analytics_enabled\": true,\n  \"analytics_id\": "
            "\"id-1\"\n}");
  EXPECT_EQ(mode_of(path), 0600u);
  ::chmod(path.c_str(), 0640);
  write_file(path, R"({"analytics_id":"id-1","extra":true})");
  ASSERT_TRUE(prefs::save(agent.app, {true, false, std::nullopt}).has_value());
  EXPECT_EQ(mode_of(path), 0640u);
  EXPECT_EQ(*files::read_all(path),
            "{\n  \"keep_awake_show_seconds\": true,\n  \"analytics_enabled\": false,\n  \"analytics_id\": "
            "null\n}");
  // Nothing is left behind beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(agent.data_dir()), {}), 1);
}

TEST(Onboarding, MarkTwiceLeavesTheFileAlone) {
  TestAgent agent;
  EXPECT_FALSE(settings::is_onboarding_complete(agent.app));
  ASSERT_TRUE(settings::mark_onboarding_complete(agent.app).has_value());
  auto path = agent.data_dir() / "onboarding_complete";
  write_file(path, "kept");
  ASSERT_TRUE(settings::mark_onboarding_complete(agent.app).has_value());
  EXPECT_EQ(*files::read_all(path), "kept");
  EXPECT_TRUE(settings::is_onboarding_complete(agent.app));
}

TEST(Onboarding, CreateFailureText) {
  TestAgent agent;
  std::filesystem::create_directories(agent.data_dir());
  ::chmod(agent.data_dir().c_str(), 0500);
  if (::access(agent.data_dir().c_str(), W_OK) == 0)
    GTEST_SKIP() << "running with privileges that ignore modes";
  auto r = settings::mark_onboarding_complete(agent.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "create " + (agent.data_dir() / "onboarding_complete").string() +
                           ": Permission denied (os error 13)");
}

}  // namespace
}  // namespace orvanta
