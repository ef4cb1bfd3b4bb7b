/*
 * Collects a snapshot of the agent's pairing, configuration, state, capabilities, recent events
 * and data files into one JSON document and writes it to a dated file in the data directory. Each
 * section function returns its own JSON object, and the event and directory sections describe a
 * failure inside that object, so one unreadable source does not stop the rest. Secrets are
 * replaced by fixed text and URLs are cut down to their hosts before they enter the document. The
 * export then reveals the file to the user, and the tray entry point runs the whole job off the
 * calling thread.
 */
#include "maintenance/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>

#include "app/events.h"
#include "app/opener.h"
#include "app/status.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/timefmt.h"
#include "cloud/backend.h"
#include "cloud/records.h"

namespace orvanta::diagnostics {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using std::chrono::duration_cast;
using std::chrono::seconds;

constexpr const char* kRedactionNote =
    "Tokens and keys are replaced with [redacted]. Supabase / dashboard URLs are reduced to host names. The "
    "agent "
    "does not store email addresses, webhook secrets, shortcut tokens, or command payload bodies — none are "
    "present "
    "to redact.";

using text::trim;
using text::valid_utf8;

// Null stands for a URL with no host left after trimming, so the key is present either way.
json optional_host(const std::string& url) {
  auto host = host_only(url);
  return host ? json(*host) : json(nullptr);
}

json pairing_section(const AppHandle& app) {
  auto record = pairing::load_record(app);
  // An unpaired agent gets just this one key, so readers must check "paired" before looking for
  // the others. For a paired one the token field is a constant, and the real value is not copied
  // from the record.
  if (!record) return {{"paired", false}};
  return {{"paired", true},
          {"device_id", record->device_id},
          {"device_name", record->device_name},
          {"display_name", record->display_name ? json(*record->display_name) : json(nullptr)},
          {"paired_at", record->paired_at},
          {"device_token", "[redacted]"}};
}

json config_section() {
  auto url = backend::env_non_empty("ORVANTA_SUPABASE_URL", "VITE_SUPABASE_URL");
  // A URL set in the environment takes precedence over the one built into the program.
  return {{"supabase_url_host", optional_host(url ? *url : ORVANTA_BUILD_SUPABASE_URL)},
          {"supabase_anon_key_present", true},
          {"supabase_anon_key", "[redacted]"},
          {"dashboard_url_host", optional_host(status::dashboard_url())}};
}

json optional_secs(const std::optional<seconds>& v) {
  return v ? json(v->count()) : json(nullptr);
}

json state_section(const AppHandle& app, const status::StatusModel& m) {
  json s;
  s["conn"] = status::conn_name(m.conn);
  s["remote_enabled"] = m.remote_enabled;
  s["autostart_enabled"] = m.probes.autostart_enabled;
  // Null means keep-awake is off, which a reader could not tell from a remaining time of 0 if the
  // number were always written.
  s["keep_awake_remaining_secs"] = m.keep_awake ? json(m.keep_awake->remaining.count()) : json(nullptr);
  s["pending"] = m.pending
                     ? json{{"action", m.pending->action}, {"remaining_secs", m.pending->remaining.count()}}
                     : json(nullptr);
  s["last_heartbeat_secs_ago"] = optional_secs(m.heartbeat_age);
  // Read from the live application state, unlike the other fields, which come from the model
  // snapshot.
  s["heartbeat_failure_streak"] = app->state().heartbeat_failures.get();
  return s;
}

json capabilities_section(const Probes& p) {
  // When no capabilities have been probed, a default-constructed set is reported in their place.
  auto caps = p.capabilities.value_or(platform::Capabilities{});
  json out = {
      {"can_keep_awake", caps.can_keep_awake},
      {"can_lock_screen", caps.can_lock_screen},
      {"can_sleep_machine", caps.can_sleep_machine},
      {"accessibility_trusted", p.accessibility_trusted ? json(*p.accessibility_trusted) : json(nullptr)}};
  // An unknown volume capability is left out altogether, whereas an unknown accessibility state
  // above is written as null.
  if (caps.can_change_volume) out["can_change_volume"] = *caps.can_change_volume;
  return out;
}

json events_section(const AppHandle& app) {
  auto path = events::log_path(app);
  if (!path) return {{"available", false}, {"error", "log_path: " + path.error()}};
  std::string p = text::utf8_lossy(path->string());
  struct stat st {};
  // A log that cannot be found is reported as available with zero events, since an agent that has
  // recorded nothing yet may have no file; one that exists but cannot be opened is reported as an
  // error below.
  if (::stat(path->c_str(), &st) != 0)
    return {{"available", true}, {"path", p}, {"total_count", 0}, {"tail_count", 0}, {"tail", json::array()}};
  std::ifstream in(*path);
  if (!in) return {{"available", false}, {"path", p}, {"error", "open: " + files::os_error(errno)}};
  size_t total = 0;
  std::deque<json> tail;
  for (std::string line; std::getline(in, line);) {
    if (!valid_utf8(line)) continue;
    std::string t(trim(line));
    if (t.empty()) continue;
    // Counted before parsing, so total_count includes lines that parse_line rejects, while blank
    // and non-UTF-8 lines are in neither count. Three lines of text with one unparseable give a
    // total of 3 but add only two events to the tail.
    ++total;
    auto e = events::parse_line(t);
    if (!e) continue;
    // The parsed event is written out again and reparsed, so the bundle holds what the event type
    // carries rather than the raw line.
    tail.push_back(json::parse(events::to_line(*e)));
    // Trimming after each push keeps only the newest kEventTail events, oldest first, without
    // holding the whole log in memory.
    if (tail.size() > kEventTail) tail.pop_front();
  }
  return {{"available", true},
          {"path", p},
          {"total_count", total},
          {"tail_count", tail.size()},
          {"tail", json(std::vector<json>(tail.begin(), tail.end()))}};
}

// The file's modification time as the bundle writes it; none when it cannot be read or the system clock
// cannot hold it (a time centuries away, as a careless touch or a broken archive leaves).
std::optional<std::string> modified_text(const fs::path& path, const struct stat& st) {
  using std::chrono::system_clock;
  // The largest whole number of seconds the system clock can represent. With 64-bit nanoseconds
  // that is 9,223,372,036 seconds, about 292 years either side of 1970.
  constexpr auto kLimit = std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max());
  // Must come before the conversion below, which would overflow on a time outside this range.
  if (st.st_mtime >= kLimit.count() || st.st_mtime <= -kLimit.count()) return std::nullopt;
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return timefmt::rfc3339_millis(
      std::chrono::time_point_cast<system_clock::duration>(std::chrono::file_clock::to_sys(written)));
}

json file_entry(const fs::directory_entry& e) {
  struct stat st {};
  // lstat looks at the entry itself, so symbolic links are skipped along with directories, and so
  // is a file that vanished since it was listed. The null result tells data_dir_section to drop
  // the entry.
  if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  auto modified = modified_text(e.path(), st);
  // A file name is bytes; the bundle is JSON text.
  return {{"name", text::utf8_lossy(e.path().filename().string())},
          {"size_bytes", static_cast<uint64_t>(st.st_size)},
          {"modified", modified ? json(*modified) : json(nullptr)}};
}

json data_dir_section(const AppHandle& app) {
  auto dir = ensure_data_dir(app);
  if (!dir) return {{"available", false}, {"error", "app_data_dir: " + dir.error()}};
  std::error_code ec;
  fs::directory_iterator it(*dir, ec);
  if (ec)
    return {{"available", false},
            {"path", text::utf8_lossy(dir->string())},
            {"error", "read_dir: " + ec.message()}};
  std::vector<json> files;
  for (const auto& e : it)
    if (auto f = file_entry(e); !f.is_null()) files.push_back(std::move(f));
  // Directory iteration has no specified order; sorting by name makes bundles comparable.
  std::sort(files.begin(), files.end(), [](const json& a, const json& b) {
    return a["name"].get<std::string>() < b["name"].get<std::string>();
  });
  return {{"available", true}, {"path", text::utf8_lossy(dir->string())}, {"files", files}};
}

// Drops the separators to get a compact file name part without colons: the time shown below
// becomes 20260101T120000Z. The names therefore sort in time order.
std::string export_stamp(WallTime t) {
  std::string s = timefmt::rfc3339_seconds(t);  // 2026-01-01T12:00:00Z
  std::erase(s, '-');
  std::erase(s, ':');
  return s;
}

}  // namespace

// Reduces an address to its host, keeping a port if there is one: "u:p@host:8443/x" becomes
// "host:8443". Blank input, or input with nothing left after the cuts, gives none.
std::optional<std::string> host_only(std::string_view text) {
  std::string s(trim(text));
  if (s.empty()) return std::nullopt;
  if (size_t scheme = s.find("://"); scheme != std::string::npos) s = s.substr(scheme + 3);
  // The path, query and fragment go first, so an "@" inside them cannot be mistaken for the end of
  // the credentials.
  s = s.substr(0, s.find_first_of("/?#"));
  // Credentials in the address ("user:pass@host") are never part of a host name.
  if (size_t at = s.rfind('@'); at != std::string::npos) s = s.substr(at + 1);
  while (!s.empty() && s.back() == '.') s.pop_back();
  return s.empty() ? std::nullopt : std::optional(s);
}

nlohmann::json build_bundle(const AppHandle& app) {
  // Built on a worker: the probes are asked now rather than read from what the page last saw.
  status::refresh_now(app);
  // Read once, after the refresh, and passed to both the state and capabilities sections so that
  // they describe the same moment.
  status::StatusModel m = status::read(app);
  json doc;  // std::map-backed: every object's keys come out in ascending order
  doc["schema"] = "orvanta-diagnostics/v1";
  doc["generated_at"] = timefmt::rfc3339_millis(app->clock().wall());
  doc["agent_version"] = kVersion;
  doc["platform"] = app->services().platform_name();
  doc["architecture"] = kArchitecture;
  auto os = app->services().os_version();
  doc["os_version"] = os ? json(text::utf8_lossy(*os)) : json(nullptr);
  doc["redaction_note"] = kRedactionNote;
  doc["pairing"] = pairing_section(app);
  doc["config"] = config_section();
  doc["state"] = state_section(app, m);
  doc["capabilities"] = capabilities_section(m.probes);
  doc["events"] = events_section(app);
  doc["data_dir"] = data_dir_section(app);
  return doc;
}

std::expected<std::pair<std::string, uint64_t>, std::string> export_bundle(const AppHandle& app) {
  // Built before the output file is opened, so the directory listing does not include the file
  // about to be created.
  json doc = build_bundle(app);
  const auto& data_dir = app->dirs().data_dir;
  if (data_dir.empty()) return std::unexpected("app_data_dir: no application data directory");
  if (auto made = files::create_private_dir(data_dir); !made)
    return std::unexpected("create " + data_dir.string() + ": " + made.error());
  std::string path =
      (data_dir / ("orvanta-diagnostics-" + export_stamp(app->clock().wall()) + ".json")).string();
  // Mode 0600 makes a newly created bundle readable by its owner only.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected("open " + path + ": " + files::os_error(errno));
  std::string text;
  try {
    // Every text was made UTF-8 above; should one have slipped through, it is repaired, not fatal.
    text = doc.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
  } catch (const json::exception& e) {
    ::close(fd);
    return std::unexpected(std::string("serialize: ") + e.what());
  }
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept before close, which may change errno, so that the message below names the write's own
  // error.
  int err = errno;
  ::close(fd);
  if (!written) return std::unexpected("write " + path + ": " + files::os_error(err));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected("stat " + path + ": " + files::os_error(errno));
  // The file is already complete at this point, so failing to show it to the user is logged and
  // the export still succeeds.
  if (auto failure = opener_failure(app->services().reveal(path), "diagnostics: open -R")) log_line(*failure);
  auto size = static_cast<uint64_t>(st.st_size);
  logf("diagnostics: wrote {} ({} bytes)", path, size);
  return std::pair{path, size};
}

void export_diagnostics_from_tray(const AppHandle& app) {
  // The work probes the system and touches the disk, so it is handed off instead of holding up the
  // tray. The lambda copies app because it may run after this function has returned; with no
  // caller left to receive the result, both outcomes go to the log.
  spawn_or_report(
      [app] {
        auto r = export_bundle(app);
        if (r) {
          logf("diagnostics: tray export -> {} ({} bytes)", r->first, r->second);
        } else {
          logf("diagnostics: tray export failed: {}", r.error());
        }
      },
      [](const char* why) { logf("diagnostics: tray export failed: {}", why); });
}

}  // namespace orvanta::diagnostics
