/*
 * Builds the diagnostics bundle as one JSON document and writes it to a file in the app data
 * directory. build_bundle calls one helper for each section; the helpers read the live state, the
 * pairing record, the event log and the directory listing, and turn what they cannot read into
 * null or an "available": false entry, so one failing source does not cost the rest. export_bundle
 * serializes the result, writes it and shows the file through the platform opener, while the tray
 * entry point does the same on a thread of its own. Tokens and keys are never copied into the
 * document: the literal "[redacted]" stands in their place.
 */
#include "diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <thread>

#include "backend.h"
#include "events.h"
#include "files.h"
#include "log.h"
#include "pairing.h"
#include "platform/dynlib.h"
#include "platform/process.h"
#include "records.h"
#include "text.h"
#include "timefmt.h"
#include "tray.h"

namespace orvanta::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

// Goes out inside the bundle itself, so a section that gains a field must still fit what this text
// tells the reader.
constexpr const char* kRedactionNote =
    "Tokens and keys are replaced with [redacted]. Supabase / dashboard URLs are reduced to host names. The "
    "agent "
    "does not store email addresses, webhook secrets, shortcut tokens, or command payload bodies — none are "
    "present "
    "to redact.";

using text::trim;
using text::valid_utf8;

// A URL without a host becomes JSON null, so the key stays in the bundle instead of vanishing.
json optional_host(const std::string& url) {
  auto host = host_only(url);
  return host ? json(*host) : json(nullptr);
}

// Null when sw_vers cannot be run, exits with a failure or prints nothing but whitespace.
json os_version() {
  auto out = platform::run_capture("sw_vers", {"-productVersion"});
  if (!out || !out->status.success()) return nullptr;
  std::string v(trim(out->out));
  return v.empty() ? json(nullptr) : json(v);
}

// An unpaired agent yields just {"paired": false}; readers must check that flag before expecting
// the other keys.
json pairing_section(const AppHandle& app) {
  auto record = pairing::load_record(app);
  if (!record) return {{"paired", false}};
  return {{"paired", true},
          {"device_id", record->device_id},
          {"device_name", record->device_name},
          {"display_name", record->display_name ? json(*record->display_name) : json(nullptr)},
          {"paired_at", record->paired_at},
          {"device_token", "[redacted]"}};
}

json config_section() {
  // The environment wins; the URL built into the binary is used when env_non_empty finds none.
  // Either way it is cut to its host below.
  auto url = backend::env_non_empty("ORVANTA_SUPABASE_URL", "VITE_SUPABASE_URL");
  return {{"supabase_url_host", optional_host(url ? *url : ORVANTA_BUILD_SUPABASE_URL)},
          {"supabase_anon_key_present", true},
          {"supabase_anon_key", "[redacted]"},
          {"dashboard_url_host", optional_host(dashboard_url())}};
}

// Whole seconds, cut toward zero: 1.9 s left gives 1, and a moment already past gives 0 rather
// than a negative count.
json remaining(MonoTime then, MonoTime now) {
  auto d = duration_cast<seconds>(then - now).count();
  return d < 0 ? 0 : d;
}

// The values are read one after another, not under one lock, so they can be a moment apart. Both
// countdowns are measured against the single "now" taken at the top.
json state_section(const AppHandle& app) {
  AppState& st = app->state();
  MonoTime now = app->clock().mono();
  json s;
  s["conn"] = conn_name(derive_conn_state(app));
  s["remote_enabled"] = st.remote_enabled.get();
  s["autostart_enabled"] = app->shell().autostart_is_enabled().value_or(false);
  s["keep_awake_remaining_secs"] = st.keep_awake.with(
      [&](std::optional<KeepAwake>& k) { return k ? remaining(k->until, now) : json(nullptr); });
  // The return type is spelled out because the two returns, a nullptr and a braced list, give the
  // compiler no common type to deduce.
  s["pending"] = st.pending.with([&](std::optional<PendingAction>& p) -> json {
    if (!p) return nullptr;
    return {{"action", p->action}, {"remaining_secs", remaining(p->fire_at, now)}};
  });
  auto last = st.last_heartbeat_ok.get();
  // A heartbeat may succeed on another thread after "now" was taken, which would make the
  // difference negative; max turns that into 0. Null means that no success has been recorded.
  s["last_heartbeat_secs_ago"] =
      last ? json(std::max<int64_t>(0, duration_cast<seconds>(now - *last).count())) : json(nullptr);
  s["heartbeat_failure_streak"] = st.heartbeat_failures.get();
  return s;
}

// accessibility_trusted has three outcomes: true, false, and null when it gives no answer.
json capabilities_section(const AppHandle& app) {
  auto trusted = accessibility_trusted(app);
  return {{"can_keep_awake", probe_can_keep_awake(app)},
          {"can_lock_screen", probe_can_lock_screen(app)},
          {"can_sleep_machine", probe_can_sleep_machine(app)},
          {"accessibility_trusted", trusted ? json(*trusted) : json(nullptr)}};
}

// total_count covers every non-blank line of valid UTF-8, the tail only those that parse_line
// accepts. With 10 such lines of which 2 do not parse, total_count is 10 and tail_count at most 8.
json events_section(const AppHandle& app) {
  auto path = events::log_path(app);
  if (!path) return {{"available", false}, {"error", "log_path: " + path.error()}};
  std::string p = path->string();
  struct stat st {};
  // A log that does not exist yet is reported as available and empty, not as an error.
  if (::stat(path->c_str(), &st) != 0)
    return {{"available", true}, {"path", p}, {"total_count", 0}, {"tail_count", 0}, {"tail", json::array()}};
  std::ifstream in(*path);
  if (!in) return {{"available", false}, {"path", p}, {"error", "open: " + files::os_error(errno)}};
  size_t total = 0;
  std::deque<json> tail;
  for (std::string line; std::getline(in, line);) {
    // The JSON library throws when it serializes invalid UTF-8, so one damaged line could
    // otherwise fail the whole export.
    if (!valid_utf8(line)) continue;
    std::string t(trim(line));
    if (t.empty()) continue;
    ++total;
    auto e = events::parse_line(t);
    if (!e) continue;
    // The entry is rebuilt from the parsed event, so the bundle shows what to_line writes and not
    // the raw text of the line.
    tail.push_back(json::parse(events::to_line(*e)));
    // Dropping from the front keeps the newest events and bounds memory however long the log is.
    if (tail.size() > kEventTail) tail.pop_front();
  }
  return {{"available", true},
          {"path", p},
          {"total_count", total},
          {"tail_count", tail.size()},
          {"tail", json(std::vector<json>(tail.begin(), tail.end()))}};
}

// Returns null for anything to be left out. lstat does not follow links, so a symbolic link is
// skipped even when it points to a regular file.
json file_entry(const fs::directory_entry& e) {
  struct stat st {};
  if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto mtime = std::chrono::system_clock::time_point(duration_cast<std::chrono::system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {{"name", e.path().filename().string()},
          {"size_bytes", static_cast<uint64_t>(st.st_size)},
          {"modified", timefmt::rfc3339_millis(mtime)}};
}

// Lists names, sizes and times of the files directly in the directory; their contents are not
// read.
json data_dir_section(const AppHandle& app) {
  auto dir = app->shell().app_data_dir();
  if (!dir) return {{"available", false}, {"error", "app_data_dir: " + dir.error()}};
  // With an error_code the constructor reports a missing or unreadable directory through ec
  // instead of throwing.
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec) return {{"available", false}, {"path", dir->string()}, {"error", "read_dir: " + ec.message()}};
  std::vector<json> files;
  for (const auto& e : it)
    if (auto f = file_entry(e); !f.is_null()) files.push_back(std::move(f));
  // Directory iteration has no defined order; sorting by name makes two bundles comparable.
  std::sort(files.begin(), files.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return {{"available", true}, {"path", dir->string()}, {"files", files}};
}

// 2026-01-01T12:00:00Z becomes 20260101T120000Z, which keeps colons out of the file name. The
// stamp has a resolution of one second, so two exports within the same second share a name.
std::string export_stamp(WallTime t) {
  std::string s = timefmt::rfc3339_seconds(t);  // 2026-01-01T12:00:00Z
  std::erase(s, '-');
  std::erase(s, ':');
  return s;
}

}  // namespace

// Cuts the scheme, then everything from the first slash, then everything from the first question
// mark, and last any trailing dots. A port stays: "h.test:8443/a?b=1" gives "h.test:8443". When a
// separator is absent, find returns npos and substr keeps the whole string.
std::optional<std::string> host_only(std::string_view text) {
  std::string s(trim(text));
  if (s.empty()) return std::nullopt;
  if (size_t scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  s = s.substr(0, s.find('/'));
  s = s.substr(0, s.find('?'));
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? std::nullopt : std::optional(s);
}

nlohmann::json build_bundle(const AppHandle& app) {
  json doc;  // std::map-backed: every object's keys come out in ascending order
  doc["schema"] = "orvanta-diagnostics/v1";
  doc["generated_at"] = timefmt::rfc3339_millis(app->clock().wall());
  doc["agent_version"] = kVersion;
  doc["platform"] = "macos";
  doc["architecture"] = kArchitecture;
  doc["os_version"] = os_version();
  doc["redaction_note"] = kRedactionNote;
  doc["pairing"] = pairing_section(app);
  doc["config"] = config_section();
  doc["state"] = state_section(app);
  doc["capabilities"] = capabilities_section(app);
  doc["events"] = events_section(app);
  doc["data_dir"] = data_dir_section(app);
  return doc;
}

// Returns the path and the size in bytes. The bundle is built before the directory is created and
// the file opened, so its data_dir section describes the state before this export.
std::expected<std::pair<std::string, uint64_t>, std::string> export_bundle(const AppHandle& app) {
  json doc = build_bundle(app);
  auto dir = app->shell().app_data_dir();
  if (!dir) return std::unexpected("app_data_dir: " + dir.error());
  if (auto made = files::create_dir_all(*dir); !made)
    return std::unexpected("create " + dir->string() + ": " + made.error());
  std::string path = (*dir / ("orvanta-diagnostics-" + export_stamp(app->clock().wall()) + ".json")).string();
  // Mode 0600 lets only the owner read a newly created file, and O_CLOEXEC keeps the descriptor
  // out of child processes.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path + ": " + files::os_error(errno));
  std::string text;
  try {
    // dump throws on a string that is not valid UTF-8, such as a file name; the catch closes fd
    // before returning the error.
    text = doc.dump(2) + "\n";
  } catch (const json::exception& e) {
    ::close(fd);
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Saved at once because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!written) return std::unexpected("write " + path + ": " + files::os_error(err));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("stat " + path + ": " + files::os_error(errno));
  // The file is complete by now, so failing to show it is logged and the export still succeeds.
  auto reveal = platform::run_status(app->paths().opener, app->paths().reveal_args(path));
  if (!reveal) {
    logf("diagnostics: open -R spawn failed: {}", reveal.error());
  } else if (!reveal->success()) {
    logf("diagnostics: open -R exited {}", reveal->text());
  }
  auto size = static_cast<uint64_t>(st.st_size);
  logf("diagnostics: wrote {} ({} bytes)", path, size);
  return std::pair{path, size};
}

void export_diagnostics_from_tray(const AppHandle& app) {
  // The export waits for child processes and file I/O, which the tray's caller should not sit
  // through. app is captured by value because this function returns before the thread is done.
  std::thread([app] {
    auto r = export_bundle(app);
    if (r) {
      logf("diagnostics: tray export -> {} ({} bytes)", r->first, r->second);
    } else {
      logf("diagnostics: tray export failed: {}", r.error());
    }
  }).detach();
}

}  // namespace orvanta::diagnostics
