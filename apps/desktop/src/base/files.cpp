#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/ids.h"

namespace orvanta::files {

std::string os_error(int errnum) {
  return std::string(std::strerror(errnum)) + " (os error " + std::to_string(errnum) + ")";
}

std::expected<void, std::string> create_dir_all(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return std::unexpected("empty path");
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(os_error(EEXIST));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_dir_all(dir.parent_path(), mode);
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
  return {};
}

namespace {

std::expected<void, std::string> write_fully(int fd, std::string_view content) {
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

constexpr std::string_view kTempMarker = ".tmp-";
constexpr size_t kTempSuffixDigits = 12;  // random_hex(6)

std::filesystem::path temp_beside(const std::filesystem::path& path) {
  std::filesystem::path tmp = path;
  tmp += std::string(kTempMarker) + ids::random_hex(kTempSuffixDigits / 2);
  return tmp;
}

bool is_leftover_of(std::string_view name, std::string_view target) {
  if (name.size() != target.size() + kTempMarker.size() + kTempSuffixDigits) return false;
  if (!name.starts_with(target) || name.substr(target.size(), kTempMarker.size()) != kTempMarker)
    return false;
  const std::string_view digits = name.substr(target.size() + kTempMarker.size());
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void remove_leftovers(const std::filesystem::path& path, std::chrono::seconds min_age) {
  const std::string target = path.filename().string();
  const std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  const auto now = std::chrono::system_clock::now();
  for (; !ec && it != end; it.increment(ec)) {
    if (!is_leftover_of(it->path().filename().string(), target)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtime);
    if (min_age.count() == 0 || now - modified >= min_age) ::unlink(it->path().c_str());
  }
}

std::expected<void, std::string> write_atomic(const std::filesystem::path& path, std::string_view content,
                                              mode_t mode, ModeOnRewrite on_rewrite) {
  struct stat st {};
  if (on_rewrite == ModeOnRewrite::Keep && ::stat(path.c_str(), &st) == 0) mode = st.st_mode & 07777;
  const std::filesystem::path tmp = temp_beside(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(os_error(errno));
  auto cleanup_fail = [&](std::string error) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(error));
  };
  // fchmod, not the open mode: the umask must not widen or narrow what the record keeps.
  if (::fchmod(fd, mode) != 0) return cleanup_fail(os_error(errno));
  if (auto w = write_fully(fd, content); !w) return cleanup_fail(w.error());
  if (::fsync(fd) != 0) return cleanup_fail(os_error(errno));
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(errno));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(os_error(err));
  }
  return {};
}

std::expected<void, std::string> create_private_dir(const std::filesystem::path& dir) {
  constexpr mode_t kPrivate = 0700;
  if (auto made = create_dir_all(dir, kPrivate); !made) return made;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(os_error(errno));
  if ((st.st_mode & 07777) != kPrivate && ::chmod(dir.c_str(), kPrivate) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

std::expected<int, std::string> open_append(const std::filesystem::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(os_error(errno));
  // The open mode passes through the umask and an older file keeps its own: set it outright.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(os_error(err));
  }
  return fd;
}

std::expected<std::string, std::string> read_all(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  std::string out;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(os_error(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvanta::files
