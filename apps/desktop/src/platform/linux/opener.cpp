/*
 * Runs the given opener program with one argument and returns how it exited.
 */
#include "platform/linux/opener.h"

#include <filesystem>

namespace orvanta::platform::linux::opener {

std::expected<ExitStatus, std::string> open(const std::string& opener, const std::string& target) {
  return run_status(opener, {target});
}

std::expected<ExitStatus, std::string> reveal(const std::string& opener, const std::string& file) {
  // A bare name such as "notes.txt" has no parent path, so "." is opened.
  auto folder = std::filesystem::path(file).parent_path();
  return run_status(opener, {folder.empty() ? std::string(".") : folder.string()});
}

}  // namespace orvanta::platform::linux::opener
