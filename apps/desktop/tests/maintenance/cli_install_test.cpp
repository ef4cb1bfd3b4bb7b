#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "fixture.h"
#include "maintenance/cli_install.h"
#include "platform/macos/services.h"
#include "sys/process.h"

namespace orvanta {
namespace {

namespace fs = std::filesystem;
using cli_install::compute_state;
using testing::LogCapture;
using testing::TempDir;
using testing::TestAgent;

void write_exec(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(files::write_atomic(p, text, 0755).has_value());
}

// An agent whose shim lives in a temporary bin directory and whose bundle carries the CLI.
struct CliAgent {
  TempDir tools;
  TestAgent agent{true, [](testing::ServicesConfig& c, const fs::path& dir) {
                    c.paths.cli_shim = (dir / "usr-local-bin" / "orvanta").string();
                  }};
  std::string shim() const { return agent.app->services().cli_shim_path(); }
  fs::path cli() const { return agent.dir.path / "resources" / "resources" / "cli" / "orvanta"; }
  CliAgent() {
    write_exec(cli(), "#!/bin/sh\n");
    fs::create_directories(fs::path(shim()).parent_path());
    // PATH for the fakes first; a login shell that finds nothing.
    write_exec(tools.path / "shell", "#!/bin/sh\nexit 1\n");
    ::setenv("SHELL", (tools.path / "shell").c_str(), 1);
    ::setenv("PATH", (tools.path.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void fake_osascript(int code, const std::string& err) {
    write_exec(tools.path / "osascript", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" +
                                             (tools.path / "osascript.args").string() + "'\nprintf '" + err +
                                             "' >&2\nexit " + std::to_string(code) + "\n");
  }
  std::string osascript_args() const { return files::read_all(tools.path / "osascript.args").value_or(""); }
};

TEST(CliShim, Quoting) {
  const std::pair<const char*, const char*> quote[] = {
      {"abc", "'abc'"}, {"", "''"}, {"a'b", "'a'\\''b'"}, {"$x y", "'$x y'"}};
  for (auto [in, out] : quote) EXPECT_EQ(cli_install::sh_single_quote(in), out);
}

TEST(AppleScriptEscape, BackslashesAndQuotes) {
  struct Case {
    std::string in, out;
  } cases[] = {{"plain", "plain"},
               {R"(a"b)", R"(a\"b)"},
               {R"(a\b)", R"(a\\b)"},
               {R"(\")", R"(\\\")"},
               {"", ""},
               {R"(say "hi" \ 'x')", R"(say \"hi\" \\ 'x')"}};
  for (const auto& c : cases) EXPECT_EQ(platform::macos::escape_applescript(c.in), c.out) << c.in;
}

TEST(CliShim, ShimText) {
  EXPECT_EQ(cli_install::shim_text("/Applications/Orvanta.app/cli/orvanta"),
            "#!/bin/sh\n# orvanta CLI shim — installed by Orvanta.app\n# "
            "CLI=/Applications/Orvanta.app/cli/orvanta\n"
            "exec '/Applications/Orvanta.app/cli/orvanta' \"$@\"\n");
}

TEST(CliShim, StateTable) {
  TempDir dir;
  std::string shim = (dir.path / "orvanta").string();
  std::string marker(cli_install::kShimMarker);
  const std::string cli = "/Apps/Orvanta.app/cli/orvanta";
  struct Case {
    std::optional<std::string> content;
    std::optional<std::string> cli;
    std::optional<std::string> resolved;
    const char* state;
  };
  const Case cases[] = {
      {std::nullopt, cli, std::nullopt, "not_installed"},
      {std::nullopt, cli, shim, "not_installed"},
      {std::nullopt, cli, "/opt/bin/orvanta", "foreign"},
      {"#!/bin/sh\necho mine\n", cli, shim, "foreign"},
      {marker.substr(0, 20), cli, std::nullopt, "foreign"},
      {marker, cli, std::nullopt, "installed"},
      {cli_install::shim_text(cli), cli, shim, "installed"},
      {cli_install::shim_text("/Apps//Orvanta.app/cli/orvanta/"), cli, shim, "installed"},
      {cli_install::shim_text("/Old/Orvanta.app/cli/orvanta"), cli, shim, "needs_update"},
      {cli_install::shim_text("/Old/Orvanta.app/cli/orvanta"), std::nullopt, shim, "installed"},
      {"#!/bin/sh\r\n" + marker + "\r\n# CLI= " + cli + " \r\n", cli, shim, "installed"},
  };
  for (const auto& c : cases) {
    fs::remove(shim);
    if (c.content) files::write_atomic(shim, *c.content, 0755);
    EXPECT_STREQ(compute_state(shim, c.cli, c.resolved).c_str(), c.state) << c.content.value_or("(none)");
  }
}

TEST(CliShim, RefusesAnAppPathWithAQuote) {
  TestAgent agent(true, {}, {}, [](platform::Dirs& d) { d.resource_dir = d.resource_dir / "Bob's Apps"; });
  write_exec(agent.dir.path / "resources" / "Bob's Apps" / "cli" / "orvanta", "#!/bin/sh\n");
  auto r = cli_install::prepare_shim(agent.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(),
            "Refusing to install: the app's path contains characters that can't be safely scripted (" +
                (agent.dir.path / "resources" / "Bob's Apps" / "cli" / "orvanta").string() +
                "). Move Orvanta.app to a normal location.");
  TestAgent bare;
  EXPECT_TRUE(cli_install::prepare_shim(bare.app).error().starts_with("Bundled CLI not found."));
}

TEST(CliShim, OsascriptOutcomes) {
  CliAgent a;
  struct Case {
    int code;
    const char* err;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {0, "", std::nullopt},
      {1, "execution error: User canceled. (-128)", "Installation cancelled."},
      {1, "", "Install failed (osascript returned no detail)."},
      {1, "  boom  ", "Install failed: boom"},
  };
  platform::macos::Config config;
  config.paths.osascript = (a.tools.path / "osascript").string();
  platform::macos::Services services(config);
  for (const auto& c : cases) {
    a.fake_osascript(c.code, c.err);
    auto r = services.run_privileged("echo 1");
    EXPECT_EQ(r.has_value() ? std::nullopt : std::optional(r.error()), c.error) << c.err;
  }
  EXPECT_EQ(a.osascript_args(), "-e\ndo shell script \"echo 1\" with administrator privileges\n");
  fs::remove(a.tools.path / "osascript");
  auto missing = services.run_privileged("echo 1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("Could not launch osascript: ")) << missing.error();
}

TEST(CliShim, InstallHandsTheShimToTheAdministratorScriptItself) {
  CliAgent a;
  a.fake_osascript(0, "");
  LogCapture logs;
  ASSERT_TRUE(cli_install::settings_install_cli_on_path(a.agent.app).has_value());
  std::string script = cli_install::install_script(cli_install::shim_text(a.cli().string()), a.shim());
  EXPECT_EQ(a.osascript_args(), "-e\ndo shell script \"" + platform::macos::escape_applescript(script) +
                                    "\" with administrator privileges\n");
  // Nothing the user could swap is left for root to read.
  EXPECT_FALSE(fs::exists(a.agent.data_dir() / "orvanta-cli.shim"));
  EXPECT_TRUE(logs.contains("cli_install: installed shim at " + a.shim() + " -> " + a.cli().string()));
  a.fake_osascript(1, "User canceled.");
  EXPECT_EQ(cli_install::settings_install_cli_on_path(a.agent.app).error(), "Installation cancelled.");
}

// The script as the administrator's shell runs it: here as this user, in a directory of the test.
TEST(CliShim, InstallScriptWritesTheShimAndRefusesASymlinkedDestination) {
  TempDir dir;
  auto run = [](const std::string& script) {
    return platform::run_capture("/bin/sh", {"-c", script}).value();
  };
  std::string text = "#!/bin/sh\n# it's \"quoted\" $HOME `x` \\ \n";
  auto dst = dir.path / "bin" / "orvanta";
  auto first = run(cli_install::install_script(text, dst.string()));
  ASSERT_TRUE(first.status.success()) << first.err;
  EXPECT_EQ(files::read_all(dst), text);
  EXPECT_EQ(testing::file_mode(dst), 0755u);
  // Installing again replaces the file by a rename and leaves no temporary beside it.
  ASSERT_TRUE(run(cli_install::install_script("#!/bin/sh\n", dst.string())).status.success());
  EXPECT_EQ(files::read_all(dst), "#!/bin/sh\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dst.parent_path()), fs::directory_iterator()), 1);

  // A destination planted as a link to a file root must not write through.
  auto guarded = dir.path / "root-only";
  ASSERT_TRUE(files::write_atomic(guarded, "secret\n", 0600).has_value());
  fs::remove(dst);
  fs::create_symlink(guarded, dst);
  auto refused = run(cli_install::install_script(text, dst.string()));
  EXPECT_FALSE(refused.status.success());
  EXPECT_EQ(refused.err, "refusing: " + dst.string() + " is a symbolic link\n");
  EXPECT_EQ(files::read_all(guarded), "secret\n");
}

TEST(CliShim, UninstallLeavesForeignFilesAlone) {
  CliAgent a;
  a.fake_osascript(0, "");
  EXPECT_TRUE(cli_install::settings_uninstall_cli_from_path(a.agent.app).has_value());  // nothing there
  EXPECT_EQ(a.osascript_args(), "");
  files::write_atomic(a.shim(), "#!/bin/sh\necho someone else\n", 0755);
  auto r = cli_install::settings_uninstall_cli_from_path(a.agent.app);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "Not removing: " + a.shim() + " wasn't installed by Orvanta.");
  EXPECT_EQ(a.osascript_args(), "");
  files::write_atomic(a.shim(), cli_install::shim_text(a.cli().string()), 0755);
  EXPECT_TRUE(cli_install::settings_uninstall_cli_from_path(a.agent.app).has_value());
  EXPECT_EQ(a.osascript_args(),
            "-e\ndo shell script \"rm -f '" + a.shim() + "'\" with administrator privileges\n");
}

TEST(CliShim, LaunchUpdateRepointsOnlyOurStaleShim) {
  CliAgent a;
  LogCapture logs;
  files::write_atomic(a.shim(), cli_install::shim_text("/Old/Orvanta.app/cli/orvanta"), 0755);
  EXPECT_EQ(cli_install::settings_cli_status(a.agent.app).state, "needs_update");
  cli_install::auto_update_shim_on_launch(a.agent.app);
  EXPECT_EQ(*files::read_all(a.shim()), cli_install::shim_text(a.cli().string()));
  EXPECT_TRUE(logs.contains("cli_install: launch auto-update re-pointed shim -> " + a.cli().string()));
  auto status = cli_install::settings_cli_status(a.agent.app);
  EXPECT_EQ(status.state, "installed");
  EXPECT_TRUE(status.bundled_cli_present);
  EXPECT_FALSE(status.resolved_on_path.has_value());

  files::write_atomic(a.shim(), "#!/bin/sh\nforeign\n", 0755);
  cli_install::auto_update_shim_on_launch(a.agent.app);
  EXPECT_EQ(*files::read_all(a.shim()), "#!/bin/sh\nforeign\n");
}

TEST(CliShim, LoginShellAnswer) {
  CliAgent a;
  write_exec(
      a.tools.path / "shell",
      "#!/bin/sh\n[ \"$1\" = -lc ] && [ \"$2\" = \"command -v 'orvanta'\" ] && echo '  /opt/x/orvanta '\n");
  EXPECT_EQ(cli_install::login_shell_which(), "/opt/x/orvanta");
  EXPECT_EQ(cli_install::settings_cli_status(a.agent.app).state, "foreign");
}

}  // namespace
}  // namespace orvanta
