#pragma once
// Where the agent keeps its files and finds its own: fixed when the agent starts.
#include <expected>
#include <filesystem>
#include <string>

namespace orvanta::platform {

struct Dirs {
  std::filesystem::path data_dir;      // per-user application data, named after the bundle identifier
  std::filesystem::path runtime_dir;   // files that live as long as the session; the data directory if none
  std::filesystem::path resource_dir;  // the agent's own resources (the command-line program)
  std::filesystem::path executable;    // this program, for restart and launch at login
  std::filesystem::path home;          // the user's home directory
};

// This system's directories for the current user, from the environment and the password database.
std::expected<Dirs, std::string> dirs_from_environment();

// The running program's path and its arguments after argv[0].
std::filesystem::path self_executable();

}  // namespace orvanta::platform
