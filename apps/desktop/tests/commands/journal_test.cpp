// The command journal on a real SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "commands/journal.h"
#include "fixture.h"

namespace orvanta::testing {
namespace {

// Checks the command journal from two sides: the tests drive it through the store's own calls,
// then read the database file with SQL. Each test has a fresh agent and a store opened on it, and
// `agent` must stay declared before `store`, whose initializer uses it. query() opens a connection
// of its own for every call, so it sees only what the store has committed; the maintenance test
// also uses it to age rows. The last test needs no store of its own and covers paths on which
// opening fails.
class JournalTest : public ::testing::Test {
 protected:
  TestAgent agent;
  journal::Store store = journal::Store::open(agent.app).value();

  // Direct access, as another SQLite client would see the file.
  std::vector<std::string> query(const std::string& sql) {
    sqlite3* db = nullptr;
    sqlite3_open((agent.data_dir() / "journal.db").c_str(), &db);
    std::vector<std::string> out;
    // A lambda without captures converts to SQLite's C callback, so the result vector travels
    // through the void pointer. A statement without result rows, such as the UPDATEs in
    // StartUpMaintenance, gives an empty vector.
    sqlite3_exec(
        db, sql.c_str(),
        [](void* sink, int n, char** values, char**) {
          std::string row;
          // Columns are joined with "|" and SQL NULL becomes the text "NULL", so the values a and
          // NULL read "a|NULL".
          for (int i = 0; i < n; ++i) row += (i ? "|" : "") + std::string(values[i] ? values[i] : "NULL");
          static_cast<std::vector<std::string>*>(sink)->push_back(row);
          return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
  }
  // Gives an empty string when no row has the nonce, which is how a pruned row shows.
  std::string status(const std::string& nonce) {
    auto rows = query("SELECT status FROM command_journal WHERE nonce = '" + nonce + "'");
    return rows.empty() ? "" : rows[0];
  }
};

TEST_F(JournalTest, SchemaIsTheDocumentedOne) {
  // Each string is name, type, not-null flag and primary key position, in table order, so moving a
  // column fails too. The quotes around notnull are needed because it is also an SQLite keyword.
  EXPECT_EQ(
      query("SELECT name || ' ' || type || ' ' || \"notnull\" || ' ' || pk FROM "
            "pragma_table_info('command_journal')"),
      (std::vector<std::string>{"nonce TEXT 0 1", "command_id TEXT 1 0", "action TEXT 1 0", "status TEXT 1 0",
                                "received_at TEXT 1 0", "started_at TEXT 0 0", "completed_at TEXT 0 0",
                                "error_code TEXT 0 0", "error_message TEXT 0 0"}));
  // The name pattern leaves out the index SQLite makes by itself for the primary key, whose name
  // starts with sqlite_autoindex.
  EXPECT_EQ(query("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'command_journal_%' "
                  "ORDER BY name"),
            (std::vector<std::string>{"command_journal_command_id_idx", "command_journal_received_at_idx"}));
  // Opening again runs the schema again harmlessly and keeps the rows.
  ASSERT_TRUE(store.record_received("n1", "c1", "lock").value());
  auto again = journal::Store::open(agent.app);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->record_received("n1", "c9", "sleep"), false);
}

TEST_F(JournalTest, ANonceIsAcceptedOnce) {
  EXPECT_EQ(store.record_received("n1", "c1", "lock"), true);
  EXPECT_EQ(store.record_received("n1", "c2", "sleep"), false);
  // The last column is 1 when the row was stamped within the past minute. c1 and lock show that
  // the refused second call changed nothing.
  EXPECT_EQ(query("SELECT command_id, action, status, received_at >= datetime('now', '-60 seconds') FROM "
                  "command_journal"),
            std::vector<std::string>{"c1|lock|received|1"});
}

TEST_F(JournalTest, RowLifeCycle) {
  for (const char* n : {"run", "fail", "cancel"})
    ASSERT_TRUE(store.record_received(n, std::string("id-") + n, "lock"));
  ASSERT_TRUE(store.mark_running("run"));
  ASSERT_TRUE(store.mark_terminal("run", "succeeded", std::nullopt, std::nullopt));
  ASSERT_TRUE(store.mark_running("fail"));
  ASSERT_TRUE(store.mark_terminal("fail", "failed", "osascript exited exit status", "1"));
  EXPECT_EQ(store.mark_cancelled_by_command_id("id-cancel"), true);
  EXPECT_EQ(store.mark_cancelled_by_command_id("id-cancel"), false);  // only "received" or "running" rows
  ASSERT_TRUE(store.mark_running("cancel"));                          // leaves a cancelled row alone
  // The 0 for "cancel" proves that the late mark_running stamped no start time.
  EXPECT_EQ(query("SELECT nonce, status, started_at IS NOT NULL, completed_at IS NOT NULL, error_code, "
                  "error_message FROM command_journal ORDER BY nonce"),
            (std::vector<std::string>{"cancel|cancelled|0|1|NULL|NULL",
                                      "fail|failed|1|1|osascript exited exit status|1",
                                      "run|succeeded|1|1|NULL|NULL"}));
}

TEST_F(JournalTest, StartUpMaintenance) {
  for (const char* n : {"received", "running", "done", "old", "young"})
    ASSERT_TRUE(store.record_received(n, n, "lock"));
  ASSERT_TRUE(store.mark_running("running"));
  ASSERT_TRUE(store.mark_terminal("done", "succeeded", std::nullopt, std::nullopt));
  // A final status keeps these two out of reconcile_interrupted, which therefore counts just
  // "received" and "running".
  query("UPDATE command_journal SET status = 'succeeded' WHERE nonce IN ('old', 'young')");
  query("UPDATE command_journal SET received_at = datetime('now', '-86401 seconds') WHERE nonce = 'old'");
  // 86401 seconds is one past the limit of 86400 used below, while 86340 leaves a minute to spare,
  // so a slow run doesn't push "young" over it.
  query("UPDATE command_journal SET received_at = datetime('now', '-86340 seconds') WHERE nonce = 'young'");

  EXPECT_EQ(store.reconcile_interrupted(), 2u);
  EXPECT_EQ(
      query("SELECT nonce FROM command_journal WHERE status = 'interrupted' AND completed_at IS NOT NULL "
            "ORDER BY nonce"),
      (std::vector<std::string>{"received", "running"}));
  EXPECT_EQ(store.prune_older_than_secs(86400), 1u);
  EXPECT_EQ(status("old"), "");
  EXPECT_EQ(status("young"), "succeeded");
  EXPECT_EQ(store.record_received("old", "again", "lock"), true);  // a pruned nonce is no longer refused
}

TEST_F(JournalTest, AnUnusableDataDirectoryFailsToOpen) {
  TestAgent broken;
  // Only the parent is created, so that a regular file can take the data directory's own name.
  std::filesystem::create_directories(broken.data_dir().parent_path());
  std::ofstream(broken.data_dir()) << "not a directory";
  auto opened = journal::Store::open(broken.app);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "File exists (os error 17)");

  // A directory where the database file belongs: SQLite's own error, with the path.
  TestAgent shadowed;
  std::filesystem::create_directories(shadowed.data_dir() / "journal.db");
  auto refused = journal::Store::open(shadowed.app);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("journal.db"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace orvanta::testing
