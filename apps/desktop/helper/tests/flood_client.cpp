// Opens many connections to the helper socket at once, keeps them all open, then reads what each one got.
// Being another executable than the one the test daemon allows, every connection should be refused.
//
//   orvanta_helper_flood SOCKET COUNT
//
// Prints "refused R of N" and exits 0 only if every connection received exactly the refusal line.
#include <errno.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kRefusal = "{\"ok\":false,\"error\":\"unauthorized\"}\n";

// Everything until the daemon closes the connection, or nothing if it is still open after the limit.
bool read_until_closed(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
    out.append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s SOCKET COUNT\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int count = std::atoi(argv[2]);

  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(count) + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, static_cast<rlim_t>(count) + 64);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);

  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(count));
  int connect_failures = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd >= 0) ::close(fd);
      ++connect_failures;
      continue;
    }
    // A refused peer that keeps talking: the daemon must not read it.
    [[maybe_unused]] const ssize_t n = ::send(fd, "{\"op\":\"disable\"}\n", 17, MSG_NOSIGNAL | MSG_DONTWAIT);
    fds.push_back(fd);
  }

  int refused = 0, other = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int fd : fds) {
    std::string got;
    if (read_until_closed(fd, got, deadline) && got == kRefusal) {
      ++refused;
    } else {
      ++other;
    }
    ::close(fd);
  }
  std::printf("refused %d of %d (other %d, connect failures %d)\n", refused, count, other, connect_failures);
  return refused == count ? 0 : 1;
}
