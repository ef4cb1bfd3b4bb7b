#include "sys/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace orvanta::platform {
namespace {

constexpr const char* kBundleId = "com.orvanta.desktop";

std::expected<std::filesystem::path, std::string> home_dir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::unexpected("cannot determine the home directory");
}

[[maybe_unused]] std::optional<std::filesystem::path> xdg_dir(const char* name) {
  // An XDG variable counts only when it holds an absolute path.
  const char* v = std::getenv(name);
  if (!v || *v != '/') return std::nullopt;
  return std::filesystem::path(v);
}

// A directory only uid may change: no link, no other owner, no group or other write bits.
bool owned_dir(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid && (st.st_mode & 022) == 0;
}

}  // namespace

bool runtime_dir_trusted(const std::filesystem::path& dir, uid_t uid) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT && owned_dir(dir.parent_path(), uid);
  // The agent makes it 0700 itself (files::create_private_dir); what matters is that nobody else owns it or
  // put a link there.
  return S_ISDIR(st.st_mode) && st.st_uid == uid && owned_dir(dir.parent_path(), uid);
}

#if defined(__APPLE__)

std::filesystem::path self_executable() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1);
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  std::error_code ec;
  auto p = std::filesystem::canonical(buf.data(), ec);
  return ec ? std::filesystem::path(buf.data()) : p;
}

std::expected<Dirs, std::string> dirs_from_environment() {
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  Dirs d;
  d.home = *home;
  d.data_dir = *home / "Library" / "Application Support" / kBundleId;
  d.runtime_dir = d.data_dir;
  d.executable = self_executable();
  // Contents/MacOS/orvanta-desktop → Contents/Resources
  d.resource_dir = d.executable.parent_path().parent_path() / "Resources";
  return d;
}

#else

std::filesystem::path self_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : p;
}

std::expected<Dirs, std::string> dirs_from_environment() {
  auto home = home_dir();
  auto data_home = xdg_dir("XDG_DATA_HOME");
  if (!data_home && !home) return std::unexpected(home.error());
  Dirs d;
  d.home = home ? *home : std::filesystem::path();
  d.data_dir = (data_home ? *data_home : *home / ".local" / "share") / kBundleId;
  // Someone else's directory, or one others may write to, would hand them the bridge token's page and the
  // lock.
  auto runtime = xdg_dir("XDG_RUNTIME_DIR");
  d.runtime_dir =
      runtime && runtime_dir_trusted(*runtime / kBundleId, ::getuid()) ? *runtime / kBundleId : d.data_dir;
  d.executable = self_executable();
  d.resource_dir = d.executable.parent_path();
  return d;
}

#endif

}  // namespace orvanta::platform
