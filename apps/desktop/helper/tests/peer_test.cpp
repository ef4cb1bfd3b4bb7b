/*
 * Tests the peer check from its parts up to the running daemon: the signing requirement text,
 * loading the Security framework, the file rules for the agent executable, and then whole
 * connections under altered policies. Failures are compared by their exact log or error text, so
 * rewording a message in the daemon breaks these tests. The test process acts as the peer itself,
 * which is why its own uid, gid and pid appear in the expectations.
 */
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "codesign.h"
#include "harness.h"
#include "peer.h"
#include "protocol.h"

namespace orvanta::helperd {
namespace {

using namespace testing;

TEST(CodeSignature, RequirementNamesTheTeamAndTheAgent) {
  const PeerPolicy policy = default_peer_policy();
  EXPECT_EQ(
      code_requirement(policy.team_id, policy.agent_identifier),
      R"(anchor apple generic and certificate leaf[subject.OU] = "T4WQ9ZK2RM" and identifier "com.orvanta.desktop")");
}

TEST(CodeSignature, SecurityFrameworkFailuresGiveTheirLogText) {
  // Relies on running where the default framework path cannot be loaded. The second library does
  // load but has no Security symbols, which reaches the later failure.
  const auto missing = open_security(default_peer_policy().security_framework);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "dlopen(Security) failed");

  const auto wrong_library = open_security("libc.so.6");
  ASSERT_FALSE(wrong_library.has_value());
  EXPECT_EQ(wrong_library.error(), "a Security symbol was unresolved");
}

TEST(CodeSignature, WithoutAuditTokensEveryPeerIsRefused) {
  int pair[2];
  // A connected Unix socket pair rules out a bad descriptor as the cause; the single log line
  // shows that the check ends at the token.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  LogCapture logs;
  EXPECT_FALSE(verify_code_signature(pair[0], default_peer_policy(), Logger(logs.sink())));
  EXPECT_EQ(logs.lines(), std::vector<std::string>{line("could not read peer audit token")});
  close(pair[0]);
  close(pair[1]);
}

TEST(AgentFile, TrustedOnlyWhenOwnedAndWritableByTheOwnerAlone) {
  Harness h;  // for its temporary directory
  const auto file = h.dir / "agent";
  std::ofstream(file) << "#!/bin/sh\n";
  const uid_t me = getuid();
  const struct {
    mode_t mode;
    uid_t owner;
    std::string refusal;  // empty: trusted
  } cases[] = {
      {0755, me, ""},
      {0700, me, ""},
      {0775, me, "is writable by group or others"},
      {0757, me, "is writable by group or others"},
      {0755, me + 1, fmt::format("is owned by uid {}, not uid {}", me, me + 1)},
  };
  for (const auto& c : cases) {
    // chmod sets the mode exactly, whereas the mode given at creation depends on the umask. 0775
    // adds the group's write bit and 0757 that of others, so each bit is tested alone.
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    const auto trusted = agent_file_trusted(st, c.owner);
    EXPECT_EQ(trusted ? std::string() : trusted.error(), c.refusal) << std::oct << c.mode;
  }
  struct stat dir {};
  ASSERT_EQ(stat(h.dir.c_str(), &dir), 0);
  EXPECT_EQ(agent_file_trusted(dir, me).error(), "is not a regular file");
}

// Peers refused by the policy, each at a different step of the check.
TEST(PeerCheck, RefusedPeerGetsOnlyTheRefusalAndTouchesNoSession) {
  const PeerPolicy own = own_policy();
  const struct {
    std::string name;
    std::function<void(PeerPolicy&)> change;
    std::string step_line;
  } cases[] = {
      {"uid not allowed", [](PeerPolicy& p) { p.allowed_uids.clear(); },
       fmt::format("peer uid {} is not allowed", getuid())},
      {"unknown group",
       [](PeerPolicy& p) {
         // With no uid listed, the group is the one way left to pass, and a name that does not
         // resolve must not let the peer in.
         p.allowed_uids.clear();
         p.allowed_group = "orvanta-no-such-group";
       },
       fmt::format("peer uid {} is not allowed", getuid())},
      {"other executable", [](PeerPolicy& p) { p.agent_executable = std::filesystem::canonical("/bin/sh"); },
       fmt::format("peer pid {} does not run the agent executable", getpid())},
      {"executable of another owner", [&](PeerPolicy& p) { p.agent_owner = own.agent_owner + 1; },
       fmt::format("agent executable {} is owned by uid {}, not uid {}", own.agent_executable.string(),
                   own.agent_owner, own.agent_owner + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    // The policy has to be altered before start(), since the daemon is opened with the
    // configuration as it then stands.
    c.change(h.config.peer);
    ASSERT_EQ(h.start(), std::nullopt);

    Client refused(h.config.socket_path);
    ASSERT_TRUE(refused.connected());
    refused.send("{\"op\":\"enable\"}\n");  // talking anyway changes nothing
    // Comparing everything up to the close shows that the enable request got no reply of its own
    // before or after the refusal.
    EXPECT_EQ(refused.rest_until_closed(), std::string(kRefusal));

    const auto lines = h.logs.lines();
    // Two start-up lines come first, so index 2 holds the failed step and index 3 the verdict. The
    // size is asserted because indexing past the end would be undefined.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[2], line(c.step_line));
    EXPECT_EQ(lines[3], line("conn 0 REJECTED — peer auth failed"));
    EXPECT_EQ(h.logs.count_containing("authorized"), 0u);
    EXPECT_EQ(h.pmset_calls(), std::vector<std::string>{"-a disablesleep 0"});
  }
}

TEST(PeerCheck, MembersOfTheAllowedGroupPass) {
  Harness h;
  h.config.peer.allowed_uids.clear();
  const group* own_group = getgrgid(getgid());
  ASSERT_NE(own_group, nullptr);
  h.config.peer.allowed_group = own_group->gr_name;
  ASSERT_EQ(h.start(), std::nullopt);

  Client client(h.config.socket_path);
  // kNoSession is an answer to the ping itself, so the peer got past the check; a refused one
  // would have read kRefusal.
  EXPECT_EQ(client.exchange(R"({"op":"ping"})"), kNoSession);
  EXPECT_TRUE(h.logs.has(line(fmt::format("conn 0 authorized (pid {})", getpid()))));
}

}  // namespace
}  // namespace orvanta::helperd
