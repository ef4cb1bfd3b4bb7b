/*
 * Manages a small shell script that forwards to the CLI bundled with the app, and reports its
 * state. The script records the CLI path in a comment line, and status checks read that line back
 * and compare it with the current bundle to tell an up-to-date shim from a stale one. Installing
 * and removing go through a privileged shell command, while the launch-time update writes the file
 * directly and gives up with a log line when permission is lacking. Ownership is decided by a
 * marker in the text, which guards removal and the update against touching another program's file.
 */
#include "maintenance/cli_install.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "cloud/analytics.h"
#include "sys/process.h"

namespace orvanta::cli_install {
namespace {

namespace fs = std::filesystem;

using text::trim;

// Follows symbolic links, so a dangling link counts as absent; a directory counts as present,
// which the launch update relies on when it checks the shim's folder.
bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// The path recorded on the shim's "# CLI=" line, if any.
std::optional<std::string> recorded_cli(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("# CLI=")) {
      // The first "# CLI=" line decides: if its value is blank, the result is none and later lines
      // are not searched.
      std::string path(trim(line.substr(6)));
      return path.empty() ? std::nullopt : std::optional(path);
    }
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return std::nullopt;
}

// Component by component, so a doubled or trailing separator does not make two paths differ.
bool same_path(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto components = [](const std::string& text) {
    std::vector<std::string> out;
    // Iterating "/a//b/" yields "/", "a", "b" and an empty last part; dropping the empty part
    // makes it equal to "/a/b". The comparison is purely textual, so links and ".." are not
    // resolved.
    for (const auto& part : fs::path(text))
      if (!part.empty()) out.push_back(part.string());
    return out;
  };
  return components(a) == components(b);
}

std::string shim_path(const AppHandle& app) {
  return app->services().cli_shim_path();
}

}  // namespace

nlohmann::ordered_json to_json(const CliStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = s.state;
  j["shim_path"] = s.shim_path;
  j["resolved_on_path"] = s.resolved_on_path ? nlohmann::ordered_json(*s.resolved_on_path) : nullptr;
  j["bundled_cli_present"] = s.bundled_cli_present;
  j["packaged"] = s.packaged;
  return j;
}

std::optional<fs::path> bundled_cli_entry(const AppHandle& app) {
  const auto& dir = app->dirs().resource_dir;
  if (dir.empty()) return std::nullopt;
  // The order matters: the first location that exists wins.
  for (const char* rel : {"cli/orvanta", "resources/cli/orvanta"})
    if (file_exists(dir / rel)) return dir / rel;
  return std::nullopt;
}

// The path is placed between single quotes without escaping, so callers must pass one that holds
// no quote or line break, as prepare_shim ensures. The "# CLI=" line must keep the form that
// recorded_cli parses, or staleness can no longer be detected.
std::string shim_text(const std::string& cli) {
  return "#!/bin/sh\n" + std::string(kShimMarker) + "\n# CLI=" + cli + "\nexec '" + cli + "' \"$@\"\n";
}

std::expected<std::pair<std::string, std::string>, std::string> prepare_shim(const AppHandle& app) {
  auto cli = bundled_cli_entry(app);
  if (!cli)
    return std::unexpected(
        "Bundled CLI not found. In development, build the CLI first; in a release this indicates a packaging "
        "problem.");
  std::string path = cli->string();
  // A single quote would end the quoting on the exec line, and a line break would split the "#
  // CLI=" comment so that its remainder ran as shell code.
  if (path.find_first_of("'\n\r") != std::string::npos)
    return std::unexpected(
        "Refusing to install: the app's path contains characters that can't be safely scripted (" + path +
        "). Move Orvanta.app to a normal location.");
  return std::pair{shim_text(path), path};
}

std::string sh_single_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added,
      // and quoting reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::optional<std::string> login_shell_which() {
  const char* shell = std::getenv("SHELL");
  std::string program = shell ? shell : "/bin/sh";
  // A login shell reads the user's profile, so the lookup sees the PATH of a terminal session
  // rather than the one this process inherited.
  auto out = platform::run_capture(program, {"-lc", "command -v " + sh_single_quote("orvanta")});
  if (!out || !out->status.success()) return std::nullopt;
  std::string found(trim(out->out));
  return found.empty() ? std::nullopt : std::optional(found);
}

bool is_our_shim(std::string_view text) {
  if (text.size() > kShimMarker.size()) return text.find(kShimMarker) != std::string_view::npos;
  return text == kShimMarker;
}

// Classifies what sits at the shim path. The checks run from absence, through ownership by the
// marker, to the recorded path, so "needs_update" is reached only for a shim of ours that names a
// different CLI than the one bundled now.
std::string compute_state(const std::string& shim, const std::optional<std::string>& cli,
                          const std::optional<std::string>& resolved) {
  auto text = files::read_all(shim);
  // With no readable shim, a command that resolves elsewhere on PATH belongs to someone else and
  // gives "foreign"; no command, or one at the shim path itself, gives "not_installed".
  if (!text) return !resolved || *resolved == shim ? "not_installed" : "foreign";
  if (!is_our_shim(*text)) return "foreign";
  auto recorded = recorded_cli(*text);
  // Without both paths there is nothing to compare, so a marked shim is taken as current instead
  // of stale.
  if (!recorded || !cli) return "installed";
  return same_path(*recorded, *cli) ? "installed" : "needs_update";
}

bool runs_cli(const std::string& command, const std::string& cli) {
  struct stat a {};
  struct stat b {};
  // stat follows links, so equal device and inode numbers mean both names lead to one file,
  // however they are spelled.
  if (::stat(command.c_str(), &a) == 0 && ::stat(cli.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
      a.st_ino == b.st_ino)
    return true;
  auto text = files::read_all(command);
  if (!text || !is_our_shim(*text)) return false;
  auto recorded = recorded_cli(*text);
  return recorded && same_path(*recorded, cli);
}

CliStatus settings_cli_status(const AppHandle& app) {
  auto cli = bundled_cli_entry(app);
  auto resolved = login_shell_which();
  std::optional<std::string> cli_text = cli ? std::optional(cli->string()) : std::nullopt;
  CliStatus status{compute_state(shim_path(app), cli_text, resolved), shim_path(app), resolved,
                   cli.has_value()};
  // The package's own command found first on PATH, and running this agent's CLI: installed, by the package.
  auto packaged = app->services().packaged_cli_path();
  // Only a "foreign" result is reconsidered, so a shim of our own keeps its state. The login shell
  // must resolve to exactly the package's path, and that command must lead to this bundle's CLI.
  if (status.state == "foreign" && packaged && resolved == packaged && cli_text &&
      runs_cli(*packaged, *cli_text)) {
    status.state = "installed";
    status.packaged = true;
  }
  return status;
}

std::string install_script(const std::string& shim_text, const std::string& shim_path) {
  // Both values are quoted once here and reused throughout the script. The temporary file is made
  // in the destination folder so that mv is a rename within one filesystem, never leaving a
  // half-written shim in place. mktemp creates the file for its owner only, hence the chmod before
  // the move; set -e stops at the first failing step.
  std::string dst = sh_single_quote(shim_path);
  std::string dir = sh_single_quote(fs::path(shim_path).parent_path().string());
  // Everything the script installs is inside it: root reads no file the user could swap. It refuses a
  // destination that is a symbolic link and replaces the shim by renaming a file it made itself.
  return "set -e; if [ -L " + dst + " ]; then echo " +
         sh_single_quote("refusing: " + shim_path + " is a symbolic link") + " >&2; exit 1; fi; mkdir -p " +
         dir + "; tmp=$(mktemp " + dir + "/.orvanta-shim.XXXXXX); printf '%s' " + sh_single_quote(shim_text) +
         " > \"$tmp\"; chmod 755 \"$tmp\"; mv -f \"$tmp\" " + dst;
}

std::expected<void, std::string> settings_install_cli_on_path(const AppHandle& app) {
  auto shim = prepare_shim(app);
  if (!shim) return std::unexpected(shim.error());
  auto ran = app->services().run_privileged(install_script(shim->first, shim_path(app)));
  // Returns before the log line and the analytics event, so both stand for a completed install.
  if (!ran) return ran;
  logf("cli_install: installed shim at {} -> {}", shim_path(app), shim->second);
  analytics::capture(app, "cli_installed");
  return {};
}

std::expected<void, std::string> settings_uninstall_cli_from_path(const AppHandle& app) {
  auto text = files::read_all(shim_path(app));
  // Nothing readable at the shim path counts as already removed, so no administrator prompt is
  // needed.
  if (!text) {
    analytics::capture(app, "cli_uninstalled");
    return {};
  }
  if (!is_our_shim(*text))
    return std::unexpected("Not removing: " + shim_path(app) + " wasn't installed by Orvanta.");
  auto ran = app->services().run_privileged("rm -f " + sh_single_quote(shim_path(app)));
  if (!ran) return ran;
  analytics::capture(app, "cli_uninstalled");
  return {};
}

void auto_update_shim_on_launch(const AppHandle& app) {
  // An absent, foreign or current command is left alone; this never performs a first install.
  if (settings_cli_status(app).state != "needs_update") return;
  auto shim = prepare_shim(app);
  if (!shim) {
    logf("cli_install: launch auto-update skipped: {}", shim.error());
    return;
  }
  const char* needs_admin = "cli_install: shim is stale but {} needs admin; Settings will offer Update";
  std::string dir = fs::path(shim_path(app)).parent_path().string();
  if (!file_exists(dir)) return logf(fmt::runtime(needs_admin), dir);
  int fd = ::open(shim_path(app).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  if (fd < 0) {
    // Lack of permission is an expected outcome here, so it points to Settings instead of being
    // logged as a write failure.
    if (errno == EACCES || errno == EPERM) return logf(fmt::runtime(needs_admin), dir);
    return logf("cli_install: launch auto-update write failed: {}", files::os_error(errno));
  }
  const std::string& text = shim->first;
  // The mode given to open applies only to a newly created file and is reduced by the umask;
  // fchmod sets 0755 exactly in both cases.
  bool ok =
      ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fchmod(fd, 0755) == 0;
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) return logf("cli_install: launch auto-update write failed: {}", files::os_error(err));
  logf("cli_install: launch auto-update re-pointed shim -> {}", shim->second);
}

}  // namespace orvanta::cli_install
