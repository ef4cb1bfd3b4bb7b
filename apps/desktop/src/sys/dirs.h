#pragma once
// Where the agent keeps its files and finds its own: fixed when the agent starts.
#include <expected>
#include <filesystem>
#include <string>

#include <sys/types.h>

namespace orvanta::platform {

struct Dirs {
  std::filesystem::path data_dir;      // per-user application data, named after the bundle identifier
  std::filesystem::path runtime_dir;   // files that live as long as the session; the data directory if none
  std::filesystem::path resource_dir;  // the agent's own resources (the command-line program)
  std::filesystem::path executable;    // this program, for restart and launch at login
  std::filesystem::path home;          // the user's home directory
};

// Whether dir may hold the agent's runtime files (its launch page with the bridge token, the tray's icons,
// the session lock): a real directory (not a link) owned by uid, in a directory owned by uid that nobody else
// may write to (the XDG base directory rules ask 0700 of $XDG_RUNTIME_DIR). One that does not exist yet
// passes when its parent does; the agent makes it 0700.
bool runtime_dir_trusted(const std::filesystem::path& dir, uid_t uid);

// This system's directories for the current user, from the environment and the password database. The
// runtime directory is $XDG_RUNTIME_DIR/com.orvanta.desktop when that passes runtime_dir_trusted, else the
// data directory.
std::expected<Dirs, std::string> dirs_from_environment();

// The running program's path and its arguments after argv[0].
std::filesystem::path self_executable();

}  // namespace orvanta::platform
