// devbackend: the local reference backend on 127.0.0.1. Run with --help for its options.
#include <fmt/core.h>
#include <signal.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "server.h"

namespace {

using orvanta::devbackend::Options;

constexpr uint16_t kDefaultPort = 54321;
constexpr const char* kKeyEnv = "ORVANTA_DEVBACKEND_ANON_KEY";
constexpr const char* kControlKeyEnv = "ORVANTA_DEVBACKEND_CONTROL_KEY";
constexpr const char* kAccountPasswordEnv = "ORVANTA_DEVBACKEND_ACCOUNT_PASSWORD";

// The port stays apart from the options because RunningBackend::start takes it as its own
// argument.
struct Args {
  uint16_t port = kDefaultPort;
  Options options;
};

constexpr const char* kUsage =
    "usage: devbackend [--port N] [--db PATH] [--anon-key KEY | --anon-key-file PATH] [--control-key-file "
    "PATH]\n"
    "                  [--dashboard DIR] [--account EMAIL]\n"
    "  --port N                port on 127.0.0.1 (default 54321; 0 picks a free one)\n"
    "  --db PATH               SQLite database file, created with mode 0600 (default: in memory, gone at "
    "exit)\n"
    "  --anon-key KEY          key that clients send as apikey; also ORVANTA_DEVBACKEND_ANON_KEY or\n"
    "  --anon-key-file PATH    a file holding it (default: a random key made for this run)\n"
    "  --control-key-file PATH a separate key for /control/*; also ORVANTA_DEVBACKEND_CONTROL_KEY\n"
    "                          (default: the control API takes the anon key)\n"
    "  --dashboard DIR         the built dashboard served at / (default: the build's dashboard-dist)\n"
    "  --account EMAIL         a local account made at start, or given this password if it exists; the\n"
    "                          password comes from ORVANTA_DEVBACKEND_ACCOUNT_PASSWORD, never from the "
    "command line\n";

// from_chars takes no sign or leading space, and the end check refuses trailing text such as
// "80x". The bound is tested before the cast, since 65536 would otherwise wrap to 0, which asks
// for a free port.
std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::unexpected(fmt::format("invalid port: {}", text));
  return static_cast<uint16_t>(value);
}

// A key kept in a file: its first line.
std::expected<std::string, std::string> read_key_file(const std::string& path) {
  std::ifstream in(path);
  std::string key;
  // An empty file fails in getline. A file whose first line is blank gets past this and is refused
  // as an empty key below.
  if (!in || !std::getline(in, key)) return std::unexpected(fmt::format("cannot read a key from {}", path));
  // getline removes only the line feed, so a file with CRLF line ends would otherwise leave a
  // carriage return in the key.
  if (!key.empty() && key.back() == '\r') key.pop_back();
  if (key.empty()) return std::unexpected(fmt::format("{} holds an empty key", path));
  return key;
}

// An unset variable and one set to nothing look the same to the callers.
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Collects the flags first and settles keys and account afterwards, so the order of the flags does
// not matter. A repeated flag keeps its last value.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args args;
  std::string key_file, control_key_file, account;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // The empty error is the signal for help: main then prints the usage without an error line and
    // exits with 0. It is tested before a value is demanded, as help takes none.
    if (flag == "--help" || flag == "-h") return std::unexpected("");
    if (i + 1 >= argc) return std::unexpected(fmt::format("missing value after {}", flag));
    std::string value = argv[++i];
    if (flag == "--port") {
      auto port = parse_port(value);
      if (!port) return std::unexpected(port.error());
      args.port = *port;
    } else if (flag == "--db") {
      args.options.db_path = value;
    } else if (flag == "--anon-key") {
      if (value.empty()) return std::unexpected("the key must not be empty");
      args.options.anon_key = value;
    } else if (flag == "--anon-key-file") {
      key_file = value;
    } else if (flag == "--control-key-file") {
      control_key_file = value;
    } else if (flag == "--dashboard") {
      args.options.dashboard_dir = value;
    } else if (flag == "--account") {
      account = value;
    } else {
      return std::unexpected(fmt::format("unknown option: {}", flag));
    }
  }
  // A key given by --anon-key wins and the file is then not even opened. The environment comes
  // last, and with none of the three the key stays empty for the backend to deal with.
  if (args.options.anon_key.empty() && !key_file.empty()) {
    auto key = read_key_file(key_file);
    if (!key) return std::unexpected(key.error());
    args.options.anon_key = *key;
  }
  if (args.options.anon_key.empty()) args.options.anon_key = env_or_empty(kKeyEnv);
  if (!control_key_file.empty()) {
    auto key = read_key_file(control_key_file);
    if (!key) return std::unexpected(key.error());
    args.options.control_key = *key;
  }
  if (args.options.control_key.empty()) args.options.control_key = env_or_empty(kControlKeyEnv);
  // The password variable is read only when an account is asked for, and an empty one stops the
  // start.
  if (!account.empty()) {
    std::string password = env_or_empty(kAccountPasswordEnv);
    if (password.empty())
      return std::unexpected(fmt::format("--account takes its password from {}", kAccountPasswordEnv));
    args.options.account = orvanta::devbackend::Account{.email = account, .password = password};
  }
  return args;
}

// Blocks SIGINT and SIGTERM in every thread, so that the main thread alone receives them through sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit the mask of the thread that makes them, so this must run before the
  // backend starts any.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  // First thing: a stop signal that arrives during start-up still ends in a clean stop.
  sigset_t stop_signals = block_stop_signals();
  auto args = parse_args(argc, argv);
  if (!args) {
    if (!args.error().empty()) fmt::print(stderr, "devbackend: {}\n", args.error());
    fmt::print(stderr, "{}", kUsage);
    // Exit codes: 0 after help or a clean stop, 1 when the backend cannot start, 2 for bad
    // arguments.
    return args.error().empty() ? 0 : 2;
  }
  std::optional<std::string> account;
  if (args->options.account) account = args->options.account->email;
  auto backend = orvanta::devbackend::RunningBackend::start(args->options, args->port);
  if (!backend) {
    fmt::print(stderr, "devbackend: {}\n", backend.error());
    return 1;
  }
  // The address comes from the running backend, not from the arguments, because port 0 is only
  // settled at start.
  fmt::print("ORVANTA_SUPABASE_URL={}\n", (*backend)->url());
  fmt::print("ORVANTA_SUPABASE_ANON_KEY={}\n", (*backend)->anon_key());
  fmt::print("dashboard: {}/\n", (*backend)->url());
  if (account) fmt::print("account: {}\n", *account);
  // Output to a pipe or file is held in a buffer, and the main thread now sleeps until a signal.
  // Without the flush a script waiting for these lines would not see them.
  std::fflush(stdout);
  int sig = 0;
  // A blocked signal that came earlier is still pending, so this returns at once in that case.
  sigwait(&stop_signals, &sig);
  (*backend)->stop();
  fmt::print(stderr, "devbackend: stopped\n");
  return 0;
}
