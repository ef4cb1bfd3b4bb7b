/*
 * Carries out one-shot machine actions by running pmset and killall or by calling functions looked
 * up at run time in macOS frameworks. Each action runs on the calling thread and turns a failure
 * into a log line. Locking and then sleeping chains the two single actions after recording a
 * started event, and the sleep path first ends keep-awake and logs which processes still hold
 * assertions. The text helpers clean pmset's output before it reaches the log.
 */
#include "machine.h"

#include <cstdint>
#include <thread>

#include "events.h"
#include "ids.h"
#include "keep_awake.h"
#include "log.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "text.h"
#include "timefmt.h"

namespace orvanta {
namespace {

constexpr std::string_view kAssertionHeader = "Listed by owning process";
// MediaRemote's command number for toggling play/pause.
constexpr int32_t kMediaTogglePlayPause = 2;

using LockScreenFn = void (*)();
using SendCommandFn = bool (*)(int32_t, void*);

// Gives the length of the UTF-8 sequence starting at s[i], or 0 when the lead byte is invalid, the
// sequence runs past the end, or a follower is not 10xxxxxx. For example 0xE2 shifted right by 4
// is 0xE, so two followers are required.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k)
    if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return 0;
  return len;
}

// Tool output is text for the log; bytes that are not UTF-8 become U+FFFD.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Only the offending byte is skipped, so decoding picks up again at the very next one and
      // valid text after it survives.
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

using text::trim;

void log_assertions(const AppHandle& app) {
  auto out = platform::run_capture(app->paths().pmset, {"-g", "assertions"});
  if (!out) return;  // only a diagnostic: a pmset that cannot run says nothing here
  for (const auto& line : assertion_log_lines(utf8_lossy(out->out))) log_line(line);
}

void run_sleepnow(const AppHandle& app) {
  auto status = platform::run_status(app->paths().pmset, {"sleepnow"});
  if (status) {
    logf("pmset sleepnow: {}", status->text());
  } else {
    logf("failed to invoke pmset sleepnow: {}", status.error());
  }
}

}  // namespace

std::vector<std::string> assertion_log_lines(std::string_view output) {
  std::vector<std::string> lines;
  bool listing = false;
  size_t pos = 0;
  // The bound is inclusive because pos is set to end + 1: after the last piece it becomes size +
  // 1, which ends the loop, even for empty output.
  while (pos <= output.size()) {
    size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(kAssertionHeader)) {
      listing = true;
      continue;
    }
    if (!listing) continue;
    std::string_view t = trim(line);
    if (t.empty()) continue;
    // The heading waits for the first entry, so a header with nothing listed below it yields an
    // empty vector and logs nothing.
    if (lines.empty()) lines.emplace_back("active assertions before sleep:");
    lines.push_back("  " + std::string(t));
  }
  return lines;
}

void lock_now(const AppHandle& app) {
  auto lib = platform::DynLib::open(app->paths().login_framework);
  if (!lib) {
    logf("dlopen(login.framework) failed: {}", lib.error());
    return;
  }
  auto sym = lib->symbol("SACLockScreenImmediate");
  if (!sym) {
    logf("dlsym(SACLockScreenImmediate) failed: {}", sym.error());
    return;
  }
  reinterpret_cast<LockScreenFn> (*sym)();
}

void sleep_now(const AppHandle& app) {
  stop_keep_awake(app);
  // Also ends caffeinate processes the agent does not own; whether any were running does not matter.
  (void)platform::run_status("killall", {"caffeinate"});
  // Logged after both keep-awake and caffeinate have been ended, so the list shows what remains,
  // and before sleepnow, while the process can still write.
  log_assertions(app);
  run_sleepnow(app);
}

void lock_sleep(const AppHandle& app) {
  lock_sleep(app, kLockSleepPause);
}

void lock_sleep(const AppHandle& app, std::chrono::milliseconds pause) {
  // Written first: if the Mac sleeps before anything else happens, the next start or wake closes it.
  events::append(app, events::Event{ids::new_uuid_v4(), timefmt::rfc3339_millis(app->clock().wall()),
                                    "lock_sleep", events::Phase::Started, std::nullopt});
  // A failed lock is only logged; the pause and the sleep follow regardless.
  lock_now(app);
  std::this_thread::sleep_for(pause);
  sleep_now(app);
}

bool media_play_pause(const AppHandle& app) {
  auto lib = platform::DynLib::open(app->paths().media_remote_framework);
  if (!lib) {
    logf("dlopen(MediaRemote.framework) failed: {}", lib.error());
    return false;
  }
  auto sym = lib->symbol("MRMediaRemoteSendCommand");
  if (!sym) {
    logf("dlsym(MRMediaRemoteSendCommand) failed: {}", sym.error());
    return false;
  }
  return reinterpret_cast<SendCommandFn>(*sym)(kMediaTogglePlayPause, nullptr);
}

}  // namespace orvanta
