#include "settings/settings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace orvanta::settings {

std::expected<std::filesystem::path, std::string> onboarding_sentinel_path(const AppHandle& app) {
  return data_file(app, "onboarding_complete");
}

bool is_onboarding_complete(const AppHandle& app) {
  auto path = onboarding_sentinel_path(app);
  if (!path) return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(*path, ec));
}

std::expected<void, std::string> mark_onboarding_complete(const AppHandle& app) {
  auto path = onboarding_sentinel_path(app);
  if (!path) return std::unexpected(path.error());
  if (is_onboarding_complete(app)) return {};
  int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected("create " + path->string() + ": " + files::os_error(errno));
  ::close(fd);
  return {};
}

}  // namespace orvanta::settings
