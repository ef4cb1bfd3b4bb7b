// devbackend [--port N] [--db PATH] [--anon-key KEY]: the local reference backend on 127.0.0.1.
#include <fmt/core.h>
#include <signal.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "server.h"

namespace {

using orvanta::devbackend::Options;

// The usage text repeats this number by hand, so the two have to change together.
constexpr uint16_t kDefaultPort = 54321;

// Starts out holding the defaults; parse_args overwrites only what a flag names.
struct Args {
  uint16_t port = kDefaultPort;
  Options options;
};

// Goes to stderr both for a help request and after a bad argument, which leaves stdout to the
// settings printed once the backend runs.
constexpr const char* kUsage =
    "usage: devbackend [--port N] [--db PATH] [--anon-key KEY]\n"
    "  --port N        port on 127.0.0.1 (default 54321; 0 picks a free one)\n"
    "  --db PATH       SQLite database file (default: in memory, gone at exit)\n"
    "  --anon-key KEY  key that clients send as apikey (default: a random key made for this run)\n";

// Takes plain decimal digits only, from 0 to 65535. Port 0 passes on purpose, as the request for a
// free port.
std::expected<uint16_t, std::string> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Three ways to fail: no number at all or one too large for unsigned (empty text, "-1"),
  // characters left over ("80x" stops at the x), and a number beyond the port range (65536).
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535)
    return std::unexpected(fmt::format("invalid port: {}", text));
  return static_cast<uint16_t>(value);
}

// Reads the arguments as pairs of flag and value; a repeated flag overrides the earlier one. The
// error text is what main prints, except that an empty one stands for a help request.
std::expected<Args, std::string> parse_args(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    // Recognised only where a flag is expected: in "--db --help" the second word is taken as the
    // path.
    if (flag == "--help" || flag == "-h") return std::unexpected("");
    // Checked before the flag's name is looked at, so an unknown flag in last place is reported as
    // lacking a value.
    if (i + 1 >= argc) return std::unexpected(fmt::format("missing value after {}", flag));
    // Steps over the value, so that the loop's own increment lands on the next flag.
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
    } else {
      return std::unexpected(fmt::format("unknown option: {}", flag));
    }
  }
  return args;
}

// The key travels in the address's fragment, which browsers never send to the server.
std::string fragment_escape(std::string_view text) {
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values, which a plain
  // char above 0x7F can be.
  for (unsigned char c : text) {
    bool plain = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
    // The dashboard reads the fragment as form data, where a bare plus sign means a space and an
    // ampersand ends the value. Escaping turns "a+b" into "a%2Bb", which comes back as "a+b".
    out += plain ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", c);
  }
  return out;
}

// Blocks SIGINT and SIGTERM in every thread, so that the main thread alone receives them through sigwait.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads inherit the mask of the thread that creates them, so this has to run before any other
  // thread starts. A blocked signal stays pending instead of ending the process.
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
    // Help counts as success, a bad command line gives 2, and a backend that fails to start gives
    // 1 further down.
    return args.error().empty() ? 0 : 2;
  }
  // Threads started from here on inherit the blocked stop signals.
  auto backend = orvanta::devbackend::RunningBackend::start(args->options, args->port);
  if (!backend) {
    fmt::print(stderr, "devbackend: {}\n", backend.error());
    return 1;
  }
  // The address and the key are asked of the running backend and not taken from the arguments,
  // since the port may have been 0 and the key left out.
  fmt::print("ORVANTA_SUPABASE_URL={}\n", (*backend)->url());
  fmt::print("ORVANTA_SUPABASE_ANON_KEY={}\n", (*backend)->anon_key());
  fmt::print("dashboard: {}/dashboard#key={}\n", (*backend)->url(), fragment_escape((*backend)->anon_key()));
  // Output to a pipe is held in a buffer, and the program is about to wait indefinitely; without
  // the flush a script reading these lines could wait just as long.
  std::fflush(stdout);
  int sig = 0;
  // Returns at once when a stop signal is already pending from start-up.
  sigwait(&stop_signals, &sig);
  (*backend)->stop();
  fmt::print(stderr, "devbackend: stopped\n");
  return 0;
}
