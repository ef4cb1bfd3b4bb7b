/*
 * Runs the daemon on a thread of the test process, in a temporary directory, with a shell script
 * standing in for pmset. A test drives it through Client connections and compares three records:
 * the replies, the argument lines the script wrote, and the captured log. Changes to the
 * configuration go before start(), because the daemon is opened from it there. Tests whose cases
 * need different settings build a Harness per case, which hides the fixture's own. Connection
 * numbers in the log count from 0 for a daemon, so the order in which clients connect is part of
 * what is checked.
 */
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "harness.h"
#include "protocol.h"

namespace orvanta::helperd {
namespace {

using namespace testing;

// The fake script records its arguments joined by spaces, so these are whole lines of its record.
// It takes the third argument, 1 or not, to choose between enabling and restoring.
const std::string kRestore = "-a disablesleep 0";
const std::string kEnable = "-a disablesleep 1";

// googletest builds a fresh fixture for each test, so the directory, the log and the connection
// numbers start anew. The harness is built but not started, which leaves room to change its
// configuration first.
class DaemonTest : public ::testing::Test {
 protected:
  void start() { ASSERT_EQ(h.start(), std::nullopt); }
  Harness h;
};

// Under umask 077 the directory made here gets mode 0700. The 0755 and 0666 expected below can
// therefore come only from modes set explicitly.
TEST_F(DaemonTest, StartUpRestoresSleepFirstThenReplacesAStaleSocketWithExplicitModes) {
  // A strict umask shows that the modes are set, not left to creation; the directory and a socket file left
  // by an earlier run exist already.
  const mode_t old_umask = umask(077);
  std::filesystem::create_directories(h.config.socket_dir);
  {
    // Closing a bound Unix socket leaves its file behind, and a later bind to that path fails with
    // EADDRINUSE until the file is removed.
    const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, h.config.socket_path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(stale, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    close(stale);
  }
  const auto opened = h.start();
  // umask() returns the mask it replaces, so one call puts the old mask back and shows whether 077
  // survived start-up. It comes before the assertion on the result so that a failed start does not
  // leave the strict mask to later tests.
  EXPECT_EQ(umask(old_umask), 077u) << "the daemon changed the process's umask for good";
  ASSERT_EQ(opened, std::nullopt);

  const auto lines = h.logs.lines();
  // The size check ends the test before the indexing below could run past the end.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], line("restored sleep (pmset -a disablesleep 0)"));
  EXPECT_EQ(lines[1], line("listening at " + h.config.socket_path.string()));
  EXPECT_EQ(h.pmset_calls(), std::vector<std::string>{kRestore});

  struct stat dir {
  }, sock{};
  ASSERT_EQ(stat(h.config.socket_dir.c_str(), &dir), 0);
  ASSERT_EQ(stat(h.config.socket_path.c_str(), &sock), 0);
  // The mask drops the file type and keeps the permission bits together with setuid, setgid and
  // sticky, so an unexpected special bit fails too.
  EXPECT_EQ(dir.st_mode & 07777, 0755u);
  EXPECT_TRUE(S_ISSOCK(sock.st_mode));
  EXPECT_EQ(sock.st_mode & 07777, 0666u);

  // An answer shows that the path now leads to the new listener, since nothing listens behind the
  // stale file.
  Client client(h.config.socket_path);
  EXPECT_EQ(client.exchange(R"({"op":"ping"})"), kNoSession);
}

// Calls run() itself, because the exit status is its result and Harness::start() does not go
// through it. The first log line shows that sleep is restored even when the socket cannot be
// opened.
TEST_F(DaemonTest, StartUpFailureIsLoggedAndExitsWithStatusOne) {
  std::ofstream(h.dir / "run");  // a file where the socket directory's parent should be
  EXPECT_EQ(run(h.config), 1);
  const auto lines = h.logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], line("restored sleep (pmset -a disablesleep 0)"));
  // The system's own error text lies between the two ends checked here and is left open.
  EXPECT_TRUE(lines[1].starts_with("orvanta-helper: cannot open control socket: ")) << lines[1];
  EXPECT_TRUE(lines[1].ends_with("\n"));
}

// Walks one connection through a whole session and compares the complete log, so an extra or
// missing line fails as well.
TEST_F(DaemonTest, EnablePingDisable) {
  start();
  Client agent(h.config.socket_path);
  EXPECT_EQ(agent.exchange(R"({"op":"enable"})"), kOk);
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable}));
  EXPECT_EQ(agent.exchange(R"({"op":"ping"})"), kOk);
  EXPECT_EQ(agent.exchange(R"({"op":"disable"})"), kOk);
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore}));
  EXPECT_EQ(agent.exchange(R"({"op":"ping"})"), kNoSession);
  // A second disable with nothing to end still answers ok.
  EXPECT_EQ(agent.exchange(R"({"op":"disable"})"), kOk);

  const auto lines = h.logs.lines();
  // The last two lines come from the two disables: the second ran pmset again although no session
  // was left. The single authorization line belongs to the one connection that carried these
  // requests.
  const std::vector<std::string> expected{
      line("restored sleep (pmset -a disablesleep 0)"),
      line("listening at " + h.config.socket_path.string()),
      line(fmt::format("conn 0 authorized (pid {})", getpid())),
      line("enabled (pmset -a disablesleep 1)"),
      line("restored sleep (pmset -a disablesleep 0)"),
      line("restored sleep (pmset -a disablesleep 0)"),
  };
  EXPECT_EQ(lines, expected);
}

// Both clients live in the same process and have the same uid, so ownership can only be told apart
// by connection.
TEST_F(DaemonTest, TheLeaseBelongsToTheConnectionThatLastEnabledIt) {
  start();
  Client a(h.config.socket_path), b(h.config.socket_path);
  EXPECT_EQ(a.exchange(R"({"op":"enable"})"), kOk);
  EXPECT_EQ(b.exchange(R"({"op":"ping"})"), kNotOwner);
  EXPECT_EQ(b.exchange(R"({"op":"enable"})"), kOk);  // takeover
  EXPECT_EQ(a.exchange(R"({"op":"ping"})"), kNotOwner);
  EXPECT_EQ(b.exchange(R"({"op":"ping"})"), kOk);

  // The replaced owner's late "disable" is answered and changes nothing.
  EXPECT_EQ(a.exchange(R"({"op":"disable"})"), kOk);
  // The takeover ran pmset again although the setting was on already, hence two enables. A restore
  // at the end of this list would mean that the replaced owner had switched off its successor.
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kEnable}));
  EXPECT_EQ(b.exchange(R"({"op":"ping"})"), kOk);

  // The former owner leaving does not touch the session (the daemon closes its side only afterwards).
  a.shutdown_write();
  // An empty string means that the daemon closed without sending more; a connection still open at
  // the limit would give no value and fail the comparison.
  EXPECT_EQ(a.rest_until_closed(), "");
  EXPECT_EQ(h.logs.count_containing("closed while owning lease"), 0u);
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kEnable}));
  EXPECT_EQ(b.exchange(R"({"op":"ping"})"), kOk);

  // A connection that never held a lease (the Settings window's clear, an uninstall) switches the setting
  // off whoever holds it: that is what the user asked for.
  Client c(h.config.socket_path);
  EXPECT_EQ(c.exchange(R"({"op":"disable"})"), kOk);
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kEnable, kRestore}));
  // The connection b is still open but its session is gone, so its end below must not count as an
  // owner leaving.
  EXPECT_EQ(b.exchange(R"({"op":"ping"})"), kNoSession);
  b.shutdown_write();
  EXPECT_EQ(b.rest_until_closed(), "");
  EXPECT_EQ(h.logs.count_containing("closed while owning lease"), 0u);
}

// The agent replaces a lid-closed session by starting the new lease at once and letting the old one's
// renewal send its "disable" a moment later. That late "disable" and the old connection's end must leave the
// new lease, and the setting it holds, alone.
TEST_F(DaemonTest, AReplacedLeasesLateDisableAndCloseLeaveItsSuccessorOn) {
  start();
  auto holder = std::make_unique<Client>(h.config.socket_path);
  ASSERT_EQ(holder->exchange(R"({"op":"enable"})"), kOk);
  // Each round hands the lease on, sends the old holder's late disable, and waits for the old
  // connection to close before the successor pings. Repeating it gives a rare bad interleaving
  // more chances to show.
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    auto next = std::make_unique<Client>(h.config.socket_path);
    ASSERT_EQ(next->exchange(R"({"op":"enable"})"), kOk);
    ASSERT_EQ(holder->exchange(R"({"op":"disable"})"), kOk);
    holder->shutdown_write();
    ASSERT_EQ(holder->rest_until_closed(), "");  // the daemon has handled the close
    ASSERT_EQ(next->exchange(R"({"op":"ping"})"), kOk);
    holder = std::move(next);
  }
  // One enable comes from the first holder and 100 from its successors, after the single restore
  // at start-up: 1 + 100 = 101.
  std::vector<std::string> expected{kRestore};
  expected.insert(expected.end(), 101, kEnable);
  EXPECT_EQ(h.pmset_calls(), expected);
  // The stem matches both "restored" and "restoring", so a restore announced by a closing
  // connection or by the watchdog would be counted too.
  EXPECT_EQ(h.logs.count_containing("restor"), 1u);  // the start-up restore only
}

// The cases share one daemon, so each also shows that a new session can begin after the previous
// owner was cut off.
TEST_F(DaemonTest, EveryWayTheOwnersConnectionEndsRestoresSleep) {
  const struct {
    std::string name;
    std::function<void(Client&)> end;
    std::string reply;  // what the client receives before the connection closes
  } cases[] = {
      {"close", [](Client& c) { c.shutdown_write(); }, ""},
      {"oversized frame", [](Client& c) { c.send(std::string(kMaxFrameBytes + 1, ' ')); }, ""},
      {"final frame without newline",
       [](Client& c) {
         c.send(R"({"op":"ping"})");
         c.shutdown_write();
       },
       std::string(kOk) + "\n"},
  };
  start();
  // Each case opens exactly one connection, so the case index is also the connection number in the
  // log. Another client inside the loop would shift the numbers.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    Client owner(h.config.socket_path);
    ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);
    // Counted after the enable, so that the one further run expected below is the restore caused
    // by the connection's end.
    const auto calls = h.pmset_calls().size();
    cases[i].end(owner);
    EXPECT_EQ(owner.rest_until_closed(), cases[i].reply);
    // Checked without waiting, because the daemon logs and restores before it closes its side, and
    // the client has already seen that close.
    EXPECT_TRUE(h.logs.has(line(fmt::format("conn {} closed while owning lease — restoring sleep", i))));
    EXPECT_EQ(h.pmset_calls().size(), calls + 1);
    EXPECT_EQ(h.pmset_calls().back(), kRestore);
  }
}

// Bad input costs the sender an error line but not the connection, and it must not reach pmset:
// the start-up restore stays the only run.
TEST_F(DaemonTest, BlankAndBadFramesKeepTheConnectionOpen) {
  start();
  Client client(h.config.socket_path);
  // Blank frames get no answer: the first line back belongs to the ping.
  ASSERT_TRUE(client.send("\n   \n\t \r\n\xC2\xA0\n{\"op\":\"ping\"}\n"));
  EXPECT_EQ(client.read_line(), kNoSession);

  // The frames cover an unknown key, a missing op, an unknown op, a repeated key, bytes that are
  // not UTF-8, and text that is not JSON. One reply for each keeps the client in step for the next
  // exchange.
  for (std::string bad : {R"({"op":"ping","x":1})", R"({})", R"({"op":"sleep"})",
                          R"({"op":"ping","op":"ping"})", "\xFF\xFE{", "not json"}) {
    const std::string reply = client.exchange(bad);
    EXPECT_TRUE(reply.starts_with(R"({"ok":false,"error":"bad request: )")) << bad << " -> " << reply;
  }
  EXPECT_EQ(client.exchange(R"({"op":"ping"})"), kNoSession);
  EXPECT_EQ(h.pmset_calls(), std::vector<std::string>{kRestore});
}

// Tests both sides of the limit: kMaxFrameBytes bytes plus the newline are answered, so the
// newline does not count, and one byte more ends the connection.
TEST_F(DaemonTest, FramesUpToTheSizeCapAreAnswered) {
  start();
  Client client(h.config.socket_path);
  std::string largest = R"({"op":"ping"})";
  // Trailing spaces are legal JSON whitespace, so the frame grows to the limit without changing
  // its meaning.
  largest.resize(kMaxFrameBytes, ' ');
  EXPECT_EQ(client.exchange(largest), kNoSession);

  largest.push_back(' ');
  // Sent without a newline to show that the daemon gives up once the size is passed and does not
  // wait for the end of the frame.
  client.send(largest);  // 4097 bytes and no newline yet
  EXPECT_EQ(client.rest_until_closed(), "");
  EXPECT_TRUE(h.logs.wait_for(line("conn 0 read error: control frame exceeds size cap")));
}

TEST_F(DaemonTest, AFinalFrameWithoutNewlineIsAnswered) {
  start();
  Client client(h.config.socket_path);
  // No newline follows, so the half-close below is what ends the frame. The client's reading side
  // stays open for the answer.
  client.send(R"({"op":"enable"})");
  client.shutdown_write();
  // The raw rest of the stream keeps its newline, unlike a reply from exchange().
  EXPECT_EQ(client.rest_until_closed(), std::string(kOk) + "\n");
  EXPECT_TRUE(h.logs.wait_for(line("conn 0 closed while owning lease — restoring sleep")));
}

// A failed enable must reach the client as an error and leave no session. A failed restore goes to
// the log, does not stop start-up, and leaves the answer to disable at ok.
TEST_F(DaemonTest, PmsetFailuresAreReportedAndLeaveNoSession) {
  const struct {
    std::string name;
    FakePmset fake;
    bool remove_pmset;
    std::string enable_error_start;  // start of the error text
    std::string restore_line_start;  // start of the start-up log line
  } cases[] = {
      {"exit status",
       {"exit 3", "exit 4"},
       false,
       "pmset -a disablesleep 1 exited exit status: 3",
       "pmset -a disablesleep 0 exited exit status: 4"},
      {"signal",
       {"kill -KILL $$", "kill -TERM $$"},
       false,
       "pmset -a disablesleep 1 exited signal: 9 (SIGKILL)",
       "pmset -a disablesleep 0 exited signal: 15 (SIGTERM)"},
      {"missing",
       {},
       true,
       "pmset spawn failed: No such file or directory",
       "failed to run pmset: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.fake_pmset(c.fake);
    if (c.remove_pmset) std::filesystem::remove(h.config.pmset);
    ASSERT_EQ(h.start(), std::nullopt);
    // Only the first line is compared, because the watchdog retries a failed restore and may
    // already have logged more.
    EXPECT_EQ(h.logs.lines().at(0), line(c.restore_line_start));

    Client client(h.config.socket_path);
    EXPECT_EQ(client.exchange(R"({"op":"enable"})"),
              fmt::format(R"({{"ok":false,"error":"{}"}})", c.enable_error_start));
    EXPECT_EQ(client.exchange(R"({"op":"ping"})"), kNoSession);
    EXPECT_EQ(client.exchange(R"({"op":"disable"})"), kOk);  // even though pmset fails
    EXPECT_EQ(h.logs.count_containing("enabled"), 0u);
  }
}

// Connects a socket from a child process, so that the connection outlives its peer process; the child
// connects as `uid` when one is given.
int connect_from_child(const std::filesystem::path& socket, pid_t* child, int* release,
                       std::optional<uid_t> uid = std::nullopt) {
  // Created before the fork so that both processes share one socket: the child connects it, and
  // the parent's descriptor keeps the connection open after the child has exited.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The first pipe carries the child's result to the parent. The second holds the child alive
  // until the caller closes the end returned through `release`.
  int connected[2], hold[2];
  if (fd < 0 || pipe(connected) != 0 || pipe(hold) != 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  *child = fork();
  if (*child == 0) {
    // The child is the peer of record; it stays alive until the daemon has checked it.
    close(hold[1]);
    close(connected[0]);
    // The order matters: once the uid is given up, the process may no longer change its groups or
    // gid. A failure exits without a report, which the parent sees as end of file.
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(1);
    const char ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0;
    [[maybe_unused]] ssize_t n = write(connected[1], &ok, 1);
    char byte;
    // Blocks until the last write end of the pipe is closed. That works because the child closed
    // its own copy above; with it open, the read would not return.
    n = read(hold[0], &byte, 1);
    // _exit() skips the exit handlers and buffered output that the child inherited from the test
    // program.
    _exit(0);
  }
  // With the parent's copy closed, a child that dies before writing gives end of file below
  // instead of a read that hangs.
  close(connected[1]);
  close(hold[0]);
  char ok = 0;
  const bool connected_ok = read(connected[0], &ok, 1) == 1 && ok == 1;
  close(connected[0]);
  *release = hold[1];
  return connected_ok ? fd : -1;
}

// Each case leaves a single reason to end the session: one limit is 150 ms while the other is an
// hour, or both are an hour and the peer process is gone.
TEST_F(DaemonTest, WatchdogEndsLapsedTooLongAndOrphanedSessions) {
  const struct {
    std::string reason;
    Duration lease, max;
    bool orphaned;
    Duration not_before;
  } cases[] = {
      {"lease lapsed (no renewal)", 150ms, 1h, false, 150ms},
      {"max session duration reached", 1h, 150ms, false, 150ms},
      {"controlling agent gone", 1h, 1h, true, 0ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    Harness h;
    h.config.lease_timeout = c.lease;
    h.config.max_session = c.max;
    ASSERT_EQ(h.start(), std::nullopt);

    pid_t child = -1;
    int release = -1;
    std::unique_ptr<Client> owner;
    if (c.orphaned) {
      const int fd = connect_from_child(h.config.socket_path, &child, &release);
      ASSERT_GE(fd, 0);
      owner = std::make_unique<Client>(fd);
    } else {
      owner = std::make_unique<Client>(h.config.socket_path);
    }
    // Taken before the request goes out, so the time measured below cannot be shorter than the
    // daemon's own count.
    const auto enabled = std::chrono::steady_clock::now();
    ASSERT_EQ(owner->exchange(R"({"op":"enable"})"), kOk);
    if (c.orphaned) {
      // Closing the pipe lets the child exit. It must also be reaped, since an exited child keeps
      // its pid until it is waited for.
      close(release);
      int status = 0;
      ASSERT_TRUE(eventually([&] { return waitpid(child, &status, WNOHANG) == child; }));
    }

    ASSERT_TRUE(h.logs.wait_for(line("watchdog restoring sleep — " + c.reason)));
    EXPECT_GE(std::chrono::steady_clock::now() - enabled, c.not_before);
    // Three runs are the start-up restore, the enable and the watchdog's restore. The log line
    // announces the last one, so the run itself may still be to come.
    EXPECT_TRUE(eventually([&] { return h.pmset_calls().size() == 3; }));
    EXPECT_EQ(h.pmset_calls().back(), kRestore);
    // The watchdog ends the session, not the connection, which still gets answers.
    EXPECT_EQ(owner->exchange(R"({"op":"ping"})"), kNoSession);
  }
}

// Pings come about every 50 ms against a lease of 300 ms, which leaves room for a slow machine.
// Once they stop, the same lease must lapse.
TEST_F(DaemonTest, RenewalKeepsTheLeaseUntilPingsStop) {
  h.config.lease_timeout = 300ms;
  start();
  Client owner(h.config.socket_path);
  ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);
  for (int i = 0; i < 24; ++i) {  // 1.2 s, four lease lengths
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(owner.exchange(R"({"op":"ping"})"), kOk) << "ping " << i;
  }
  EXPECT_EQ(h.logs.count_containing("watchdog"), 0u);
  EXPECT_TRUE(h.logs.wait_for(line("watchdog restoring sleep — lease lapsed (no renewal)")));
}

// The owner's "disable" whose pmset run is still going when another connection enables must not clear the
// new session afterwards: that would leave disable-sleep on with no session to switch it off again.
TEST_F(DaemonTest, DisableRacingEnableLeavesSettingAndSessionInAgreement) {
  // The slow restore also applies at start-up, so start() itself takes about 0.4 s.
  h.fake_pmset({.on_enable = "exit 0", .on_restore = "sleep 0.4"});
  start();
  Client disabler(h.config.socket_path), enabler(h.config.socket_path);
  ASSERT_EQ(disabler.exchange(R"({"op":"enable"})"), kOk);
  ASSERT_TRUE(disabler.send("{\"op\":\"disable\"}\n"));
  // The script records its arguments before it sleeps, so a third line means that the disable's
  // run has begun and about 0.4 s remain for the enable to arrive in.
  ASSERT_TRUE(eventually([&] { return h.pmset_calls().size() == 3; }));  // its pmset is running now
  EXPECT_EQ(enabler.exchange(R"({"op":"enable"})"), kOk);
  EXPECT_EQ(disabler.read_line(), kOk);

  // The last enable stands after the restore, so the setting ends up on, and the ping below
  // confirms that the session does too.
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore, kEnable}));
  EXPECT_EQ(enabler.exchange(R"({"op":"ping"})"), kOk);  // the session matches the setting: on
}

TEST_F(DaemonTest, SilentConnectionsAreCappedAndTimedOut) {
  h.config.max_connections = 2;
  h.config.first_frame_timeout = 300ms;
  start();
  Client talker(h.config.socket_path);
  ASSERT_EQ(talker.exchange(R"({"op":"enable"})"), kOk);  // conn 0 answered once: no first-frame limit
  Client silent(h.config.socket_path);                    // conn 1
  // Waits until the silent connection has been let in, so that both places are taken before the
  // next client connects.
  ASSERT_TRUE(h.logs.wait_for(line(fmt::format("conn 1 authorized (pid {})", getpid()))));

  Client over(h.config.socket_path);  // conn 2: no room
  EXPECT_EQ(over.rest_until_closed(), "");
  EXPECT_TRUE(h.logs.has(line("conn 2 dropped: 2 connections already open")));

  EXPECT_EQ(silent.rest_until_closed(), "");
  EXPECT_TRUE(h.logs.has(line("conn 1 read error: no request within 300 ms")));
  // This client was quiet for the same 300 ms, but its first request had been answered, so the
  // first-frame limit no longer applied to it.
  EXPECT_EQ(talker.exchange(R"({"op":"ping"})"), kOk);

  Client later(h.config.socket_path);  // room again
  // The answer is "not owner" rather than "no session" because conn 0 still holds its lease.
  EXPECT_EQ(later.exchange(R"({"op":"ping"})"), kNotOwner);
}

// A restore whose pmset fails must not be forgotten: the watchdog tries again until one succeeds.
TEST_F(DaemonTest, AFailedRestoreIsRetriedUntilItSucceeds) {
  // The four cases are the places where a restore can first fail. The start-up case has no
  // session, so starting the daemon is itself the trigger.
  const struct {
    std::string name;
    bool lease;  // a session is enabled before the failures begin
    std::function<void(Harness&, Client&)> trigger;
  } cases[] = {
      {"at start-up", false, [](Harness& h, Client&) { ASSERT_EQ(h.start(), std::nullopt); }},
      {"owner's disable", true,
       [](Harness&, Client& owner) { EXPECT_EQ(owner.exchange(R"({"op":"disable"})"), kOk); }},
      {"owner's connection end", true,
       [](Harness&, Client& owner) {
         owner.shutdown_write();
         EXPECT_EQ(owner.rest_until_closed(), "");
       }},
      {"watchdog", true,
       [](Harness& h, Client&) {
         ASSERT_TRUE(h.logs.wait_for(line("watchdog restoring sleep — lease lapsed (no renewal)")));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto counter = h.dir / "failures";
    h.fake_pmset({.on_enable = "exit 0", .on_restore = fail_while_counted(counter)});
    h.config.lease_timeout = 200ms;
    // Nothing listens at this path, so the client is left unconnected. It gives the start-up case
    // something to pass to its trigger.
    std::unique_ptr<Client> owner = std::make_unique<Client>(h.dir / "no-daemon-yet");
    if (c.lease) {
      ASSERT_EQ(h.start(), std::nullopt);
      owner = std::make_unique<Client>(h.config.socket_path);
      ASSERT_EQ(owner->exchange(R"({"op":"enable"})"), kOk);
    }
    // This is 1 when a session was set up, from the restore at start-up, and 0 when the daemon has
    // not started yet.
    const auto before = std::ranges::count(h.pmset_calls(), kRestore);
    // Set after start-up in the lease cases so that the first restore there succeeds. A count of 2
    // then goes 2 to 1 and 1 to 0 with a failure each, and the third run succeeds.
    set_count(counter, 2);
    c.trigger(h, *owner);

    // Two failures, then the success; nothing after it.
    const auto restores = [&] { return std::ranges::count(h.pmset_calls(), kRestore) - before; };
    EXPECT_TRUE(eventually([&] { return restores() >= 3; })) << restores();
    EXPECT_TRUE(h.logs.wait_for(line("restored sleep (pmset -a disablesleep 0)")));
    EXPECT_EQ(h.logs.count_containing("pmset -a disablesleep 0 exited exit status: 1"), 2u);
    // With a watchdog period of 20 ms this spans about 15 rounds, enough for a needless fourth
    // restore to show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(restores(), 3);
  }
}

// A retry must not switch off the setting that a newer session holds.
TEST_F(DaemonTest, APendingRestoreGivesWayToANewSession) {
  const auto counter = h.dir / "failures";
  h.fake_pmset({.on_enable = "exit 0", .on_restore = fail_while_counted(counter)});
  start();
  Client owner(h.config.socket_path);
  ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);
  // Far more failures than the test can use up, so the restore is still pending when the next
  // enable comes.
  set_count(counter, 1'000);
  ASSERT_EQ(owner.exchange(R"({"op":"disable"})"), kOk);  // its restore fails and stays pending
  ASSERT_EQ(owner.exchange(R"({"op":"enable"})"), kOk);   // the setting is on again, and owned
  // From here a restore would succeed, so a stray retry would really switch the setting off and
  // appear as a fifth call.
  set_count(counter, 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.pmset_calls(), (std::vector<std::string>{kRestore, kEnable, kRestore, kEnable}));
  EXPECT_EQ(owner.exchange(R"({"op":"ping"})"), kOk);
}

// pmset runs while the session slot is locked, so a run that never ends would stall every lease.
TEST_F(DaemonTest, AHungPmsetIsKilledAndReaped) {
  const struct {
    std::string name;
    bool hang_enable;
    std::string reply;     // to "enable"
    std::string log_line;  // at start-up
  } cases[] = {
      {"enable", true, R"({"ok":false,"error":"pmset -a disablesleep 1 timed out after 300 ms"})",
       "restored sleep (pmset -a disablesleep 0)"},
      {"restore", false, std::string(kOk), "pmset -a disablesleep 0 timed out after 300 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    const auto pid_file = h.dir / "pmset.pid";
    // exec replaces the shell, so the recorded pid is that of the sleeping process itself. Its 8 s
    // lie well beyond the 300 ms timeout and the 3 s bound below.
    const std::string hang = "echo $$ > '" + pid_file.string() + "'; exec sleep 8";
    h.fake_pmset(
        {.on_enable = c.hang_enable ? hang : "exit 0", .on_restore = c.hang_enable ? "exit 0" : hang});
    h.config.pmset_timeout = 300ms;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(h.start(), std::nullopt);
    Client client(h.config.socket_path);
    EXPECT_EQ(client.exchange(R"({"op":"enable"})"), c.reply);
    // Less than the 8 s the script would sleep, so the daemon cannot have waited for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_EQ(h.logs.lines().at(0), line(c.log_line));

    pid_t pid = 0;
    std::ifstream(pid_file) >> pid;
    ASSERT_GT(pid, 0);
    // Signal 0 only tests whether the pid exists. A killed but unreaped process would still be
    // found, so ESRCH proves both steps.
    EXPECT_TRUE(eventually([&] { return kill(pid, 0) != 0 && errno == ESRCH; })) << "pmset was not reaped";
  }
}

TEST_F(DaemonTest, AnUntrustedSocketDirectoryStopsStartUp) {
  const auto& dir = h.config.socket_dir;
  // In the case of another owner nothing is prepared on disk: the daemon makes the directory under
  // the test's uid and then finds that it is not the uid the configuration asks for.
  const struct {
    std::string name;
    std::function<void(Config&)> prepare;
    std::string reason;
  } cases[] = {
      {"symbolic link",
       [&](Config&) {
         std::filesystem::create_directories(h.dir / "elsewhere");
         std::filesystem::create_directories(dir.parent_path());
         std::filesystem::create_directory_symlink(h.dir / "elsewhere", dir);
       },
       "is a symbolic link"},
      {"not a directory",
       [&](Config&) {
         std::filesystem::create_directories(dir.parent_path());
         std::ofstream(dir.string());
       },
       "is not a directory"},
      {"another owner", [&](Config& config) { config.socket_dir_owner = geteuid() + 1; },
       fmt::format("is owned by uid {}, not uid {}", geteuid(), geteuid() + 1)},
      {"group-writable",
       [&](Config&) {
         std::filesystem::create_directories(dir);
         // Set by chmod because the mode given at creation is cut down by the umask.
         chmod(dir.c_str(), 0775);
       },
       "is writable by group or others"},
      {"writable by others",
       [&](Config&) {
         std::filesystem::create_directories(dir);
         // The sticky bit, as on /tmp, does not make a directory open to others acceptable.
         chmod(dir.c_str(), 01777);
       },
       "is writable by group or others"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without the directory. Removing a symbolic link removes the link, not what
    // it points to.
    std::filesystem::remove_all(dir.parent_path());
    // A copy, so the changed owner of one case does not carry over to the next.
    Config config = h.config;
    c.prepare(config);
    const auto opened = Daemon::open(config);
    ASSERT_FALSE(opened.has_value()) << "started";
    EXPECT_EQ(opened.error(), fmt::format("cannot open control socket: {} {}", dir.string(), c.reason));
    // A daemon that followed the link would have put its socket here.
    EXPECT_FALSE(std::filesystem::exists(h.dir / "elsewhere" / "sock"));
  }
}

TEST_F(DaemonTest, ConnectionsSilentForTooLongAreClosed) {
  const struct {
    std::string name;
    std::function<void(Client&)> talk;
    std::string reason;
    Duration not_before;
  } cases[] = {
      {"before the first request", [](Client&) {}, "no request within 300 ms", 300ms},
      {"after a request", [](Client& c) { EXPECT_EQ(c.exchange(R"({"op":"ping"})"), kNoSession); },
       "idle for 500 ms", 500ms},
      {"after a request, with half a frame since",
       [](Client& c) {
         EXPECT_EQ(c.exchange(R"({"op":"ping"})"), kNoSession);
         c.send(R"({"op":)");
       },
       "idle for 500 ms", 500ms},
      {"after a request, with blank lines since",
       [](Client& c) {
         EXPECT_EQ(c.exchange(R"({"op":"ping"})"), kNoSession);
         // Blank lines go out at about 150, 300, 450 and 600 ms. The last falls after the 500 ms
         // limit, so its send may fail and is not checked.
         for (int i = 0; i < 4; ++i) {
           std::this_thread::sleep_for(150ms);
           c.send("\n");
         }
       },
       "idle for 500 ms", 500ms},
  };
  h.config.first_frame_timeout = 300ms;
  h.config.idle_timeout = 500ms;
  start();
  // One connection per case again makes the index the connection number.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto opened = std::chrono::steady_clock::now();
    Client client(h.config.socket_path);
    cases[i].talk(client);
    EXPECT_EQ(client.rest_until_closed(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - opened, cases[i].not_before);
    EXPECT_TRUE(h.logs.has(line(fmt::format("conn {} read error: {}", i, cases[i].reason))));
  }
}

TEST_F(DaemonTest, EachPeerUidHasItsOwnCapOnConnections) {
  h.config.max_connections_per_uid = 2;
  start();
  Client a(h.config.socket_path), b(h.config.socket_path);
  // The answers show that both connections have been admitted and counted before the third one
  // arrives.
  ASSERT_EQ(a.exchange(R"({"op":"ping"})"), kNoSession);
  ASSERT_EQ(b.exchange(R"({"op":"ping"})"), kNoSession);

  Client over(h.config.socket_path);  // conn 2: this uid has no room left
  // The 1 s limit is below the harness's first-frame timeout of 5 s, so a close seen here comes
  // from the cap and not from silence.
  EXPECT_EQ(over.rest_until_closed(1s), "");
  EXPECT_TRUE(
      h.logs.has(line(fmt::format("conn 2 dropped: 2 connections already open for uid {}", getuid()))));

  a.shutdown_write();
  // Waits for the daemon's side to close, so that the place is free before the next client
  // connects.
  ASSERT_EQ(a.rest_until_closed(), "");
  Client later(h.config.socket_path);  // room again
  EXPECT_EQ(later.exchange(R"({"op":"ping"})"), kNoSession);
}

// Root can connect as another user: that user's connections count apart.
TEST_F(DaemonTest, AnotherUidIsNotHeldBackByTheFirstUidsCap) {
  if (getuid() != 0) GTEST_SKIP() << "connecting as another uid needs root";
  const uid_t other = 65534;  // also taken as its gid
  h.config.max_connections_per_uid = 1;
  h.config.peer.allowed_uids = {getuid(), other};
  // mkdtemp() makes the directory with mode 0700. Another user needs search permission on it to
  // reach the socket inside.
  std::filesystem::permissions(h.dir, std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  start();
  Client mine(h.config.socket_path);
  // Fills this uid's single place, so the other client's answer below shows a separate count.
  ASSERT_EQ(mine.exchange(R"({"op":"ping"})"), kNoSession);

  pid_t child = -1;
  int release = -1;
  const int fd = connect_from_child(h.config.socket_path, &child, &release, other);
  ASSERT_GE(fd, 0);
  Client theirs(fd);
  EXPECT_EQ(theirs.exchange(R"({"op":"ping"})"), kNoSession);
  // The child is released only after the exchange, so the peer process was alive while the daemon
  // dealt with it.
  close(release);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace orvanta::helperd
