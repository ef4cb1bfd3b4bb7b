#include "platform/linux/opener.h"

#include <filesystem>

namespace orvanta::platform::linux::opener {
namespace {

// What the opener and the application it starts print is theirs, not a line of the agent's log; a failure
// still shows in the exit status.
std::expected<ExitStatus, std::string> run_opener(const std::string& opener, const std::string& target) {
  return run_status(opener, {target}, {.discard_output = true});
}

}  // namespace

std::expected<ExitStatus, std::string> open(const std::string& opener, const std::string& target) {
  return run_opener(opener, target);
}

std::expected<ExitStatus, std::string> reveal(const std::string& opener, const std::string& file) {
  auto folder = std::filesystem::path(file).parent_path();
  return run_opener(opener, folder.empty() ? std::string(".") : folder.string());
}

}  // namespace orvanta::platform::linux::opener
